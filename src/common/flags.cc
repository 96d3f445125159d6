/*
 * Parses command-line options in the style of Go's flag package. String and Bool register a target
 * variable and set its default at once; Parse then overwrites targets as it meets options, and
 * leaves the remaining arguments in rest_. The targets must therefore outlive Parse, and options
 * read before an error keep their new values.
 */
#include "common/flags.h"

#include "common/text.h"

namespace common {

void FlagSet::String(std::string* target, const std::string& name, const std::string& def,
                     const std::string& usage) {
  *target = def;
  flags_[name] = Flag{false, target, nullptr, def, usage};
}

void FlagSet::Bool(bool* target, const std::string& name, bool def, const std::string& usage) {
  *target = def;
  flags_[name] = Flag{true, nullptr, target, def ? "true" : "false", usage};
}

namespace {

// Go's strconv.ParseBool.
bool parseBool(const std::string& s, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* t : kTrue) if (s == t) { *out = true; return true; }
  for (auto* f : kFalse) if (s == f) { *out = false; return true; }
  return false;
}

}  // namespace

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    // The first argument that is not an option ends the parsing, and so does a lone "-"; both stay
    // among the remaining arguments.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + a;
      return Outcome::kError;
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "-a=b=c" gives the name "a" and the value "b=c".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached when the name is not registered, so a program can define its own "h" or "help".
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    Flag& f = it->second;
    // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends
    // the options.
    if (f.is_bool) {
      if (has_value) {
        bool b;
        if (!parseBool(value, &b)) {
          error_ = "invalid boolean value " + Quote(value) + " for -" + name + ": parse error";
          return Outcome::kError;
        }
        *f.boolean = b;
      } else {
        *f.boolean = true;
      }
    } else {
      if (!has_value) {
        if (i >= args.size()) {
          error_ = "flag needs an argument: -" + name;
          return Outcome::kError;
        }
        // The next argument is taken as it is, even if it starts with a dash.
        value = args[i++];
      }
      *f.str = value;
    }
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // The type word counts towards the width tested below: "  -v" has four characters and keeps
    // its help beside it, while "  -c string" puts it on the next line.
    if (!f.is_bool) line += " string";
    // One-letter options keep their help on the same line, as Go prints them.
    if (line.size() <= 4) line += "\t";
    else line += "\n    \t";
    line += f.usage;
    if (f.is_bool) {
      if (f.def == "true") line += " (default true)";
    } else if (!f.def.empty()) {
      line += " (default " + Quote(f.def) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace common
