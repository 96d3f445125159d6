// Operator patterns against hosts: the first line of the input is a pattern
// (tried as a regular expression and as every other kind), the rest a host.
// Nothing may crash, and a regular expression the checks accept must also
// compile in the matcher the engine and minicore use.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hostmatch/hostmatch.h"
#include "model/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view pattern = in.substr(0, nl);
  std::string_view host = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  (void)hostmatch::Lower(in);
  (void)hostmatch::GlobMatch(pattern, host);
  for (std::string_view kind : {"domain", "suffix", "keyword", "wildcard", "regex", ""}) {
    const bool refused = model::PatternProblem(pattern, kind).has_value();
    const model::CoreRule line = model::PatternRule(pattern, kind);
    if (line.type == "IP-CIDR") continue;
    auto rule = hostmatch::Rule::Make(line.type, line.payload);
    if (!refused && !rule) __builtin_trap();
    if (rule) (void)rule->Match(host);
  }
  return 0;
}
