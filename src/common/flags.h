// A command-line parser with the rules of Go's flag package: options start with
// one or two dashes, values follow as the next argument or after "=", boolean
// options take no value or "=true"/"=false", parsing stops at the first
// non-option or after "--". Single-threaded; used once at start-up.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace common {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The pointed-to variables must outlive Parse; they receive the defaults now.
  void String(std::string* target, const std::string& name, const std::string& def,
              const std::string& usage);
  void Bool(bool* target, const std::string& name, bool def, const std::string& usage);

  enum class Outcome { kOk, kHelp, kError };
  // On kError, ErrorText() holds the reason ("flag provided but not defined: -x").
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& ErrorText() const { return error_; }
  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" and every option with its help text, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string def;
    std::string usage;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace common
