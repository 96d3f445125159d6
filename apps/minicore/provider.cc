// Rule-provider files: read line by line, then matched either as classical
// rule lines or as domain patterns.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include <yaml-cpp/yaml.h>

#include "common/text.h"
#include "log.h"
#include "rule_impl.h"
#include "rules.h"

namespace minicore {

// The domain flag decides which half is filled: the rules or the four sets. Entries are stored
// without their prefix.
struct ProviderData {
  bool domain = false;
  // classical
  std::vector<std::unique_ptr<Rule>> rules;
  // domain: exact names, "+.x" (name and sub-domains), ".x" (sub-domains
  // only) and "*.x" (exactly one more label), all lower-case.
  std::unordered_set<std::string> exact, plus, dot, star;
  // Accepted lines, so a domain listed twice counts twice although its set holds it once.
  size_t count = 0;
};

namespace {

// A plain YAML scalar that needs no parser: the common case of big files.
bool plainItem(std::string_view v) {
  if (v.empty()) return false;
  char c = v.front();
  // Other first characters, such as a quote, go to the YAML parser. A false result here costs
  // time, not the item.
  if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '.')) return false;
  // In YAML ": " makes a mapping and " #" starts a comment, so such text cannot be taken as it
  // stands.
  if (v.find(": ") != std::string_view::npos || v.find(" #") != std::string_view::npos) return false;
  for (char ch : v) {
    if (ch == '"' || ch == '\'' || ch == '{' || ch == '[' || ch == '&' || ch == '*' || ch == '!' ||
        ch == '|' || ch == '>' || ch == '`' || ch == '%' || ch == '@') {
      return false;
    }
  }
  return v.back() != ':';
}

// One line as a one-item YAML list; anything else gives nullopt.
std::optional<std::string> lineItem(std::string_view line) {
  std::string_view t = common::TrimSpace(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  if (t.size() > 2 && t.starts_with("- ") && plainItem(common::TrimSpace(t.substr(2)))) {
    return std::string(common::TrimSpace(t.substr(2)));
  }
  try {
    // Each line is parsed as a document of its own, so an item has to fit on one line.
    YAML::Node n = YAML::Load(std::string(line));
    if (n.IsSequence() && n.size() == 1 && n[0].IsScalar()) return n[0].Scalar();
  } catch (const std::exception&) {
    // A line that does not parse on its own is skipped, as the core does.
  }
  return std::nullopt;
}

// Adds one "TYPE,payload[,params]" line as a rule without a target. A bad line is logged and
// dropped, and the rest of the file still counts.
void addClassical(ProviderData& d, const std::string& name, const std::string& item) {
  // Nothing is trimmed or upper-cased inside provider files.
  size_t comma = item.find(',');
  if (comma == std::string::npos) {
    Logf(LogLevel::kWarning, "rule provider {}: skipping line {}", name, common::Quote(item));
    return;
  }
  std::string type = item.substr(0, comma);
  std::string rest = item.substr(comma + 1);
  if (type == "MATCH" || type == "RULE-SET" || type == "SUB-RULE") {
    Logf(LogLevel::kWarning, "rule provider {}: {} is not allowed here", name, type);
    return;
  }
  std::string payload = rest;
  std::vector<std::string> params;
  if (type != "DOMAIN-REGEX") {
    std::vector<std::string> parts = common::Split(rest, ',');
    payload = parts[0];
    params.assign(parts.begin() + 1, parts.end());
  }
  auto rule = ParseBasicRule(type, payload, params, RuleContext{});
  if (!rule) {
    Logf(LogLevel::kWarning, "rule provider {}: {}", name, rule.error().Text());
    return;
  }
  d.rules.push_back(std::move(*rule));
  ++d.count;
}

// The prefix selects the set and is cut off: "+.Example.com" puts "example.com" into plus.
void addDomain(ProviderData& d, const std::string& name, const std::string& item) {
  std::string v = common::ToLower(item);
  std::unordered_set<std::string>* set = &d.exact;
  std::string base = v;
  if (v.starts_with("+.")) set = &d.plus, base = v.substr(2);
  else if (v.starts_with("*.")) set = &d.star, base = v.substr(2);
  else if (v.starts_with(".")) set = &d.dot, base = v.substr(1);
  // Tested after the prefix is gone, so a lone "+." fails as empty and "+..x" fails on its leading
  // dot.
  bool bad = base.empty() || base.find('/') != std::string::npos || base.back() == '.' ||
             base.front() == '.' || base.find("..") != std::string::npos;
  if (bad) {
    Logf(LogLevel::kWarning, "rule provider {}: invalid domain {}", name, common::Quote(item));
    return;
  }
  set->insert(base);
  ++d.count;
}

// Looks up the name and then each parent, so the cost grows with the labels in the host and not
// with the size of the list. "a.b.example.com" tries "b.example.com", "example.com" and "com".
bool domainMatch(const ProviderData& d, std::string_view host) {
  if (host.empty()) return false;
  std::string h = common::ToLower(host);
  if (d.exact.count(h) || d.plus.count(h)) return true;
  bool first = true;
  for (size_t pos = h.find('.'); pos != std::string::npos; pos = h.find('.', pos + 1)) {
    std::string parent = h.substr(pos + 1);
    if (d.plus.count(parent) || d.dot.count(parent)) return true;
    // Just the first parent may match a star entry: "*.example.com" takes "b.example.com" but not
    // "a.b.example.com".
    if (first && d.star.count(parent)) return true;
    first = false;
  }
  return false;
}

}  // namespace

// A missing header fails the whole file, while a bad item is skipped. A file with a header and no
// usable items gives valid, empty data.
core::Result<std::shared_ptr<const ProviderData>> ParseProviderText(std::string_view behavior,
                                                                    std::string_view text,
                                                                    const std::string& name) {
  auto d = std::make_shared<ProviderData>();
  d->domain = behavior == "domain";
  // The core takes the header from newline-terminated lines only, so a file
  // of one line without its newline has no payload field.
  if (text.find('\n') == std::string_view::npos) {
    return core::Failf("file must have a `payload` field");
  }
  std::vector<std::string> lines = common::Split(text, '\n');
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    std::string_view t = common::TrimSpace(lines[i]);
    if (t.empty() || t.front() == '#') continue;
    if (t.starts_with("payload:") || t.starts_with("rules:")) break;
    return core::Failf("file must have a `payload` field");
  }
  if (i == lines.size()) return core::Failf("file must have a `payload` field");
  // Starts below the header; text after the colon on the header line is not read.
  for (++i; i < lines.size(); ++i) {
    auto item = lineItem(lines[i]);
    if (!item) continue;
    if (d->domain) addDomain(*d, name, *item);
    else addClassical(*d, name, *item);
  }
  return std::shared_ptr<const ProviderData>(std::move(d));
}

bool ProviderDataMatch(const ProviderData& d, const Metadata& m, bool& need_resolve) {
  // Domain lists look at the name alone and never ask for an address.
  if (d.domain) return domainMatch(d, m.RuleHost());
  for (const auto& r : d.rules) {
    if (r->Match(m, need_resolve)) return true;
    // Stops at the rule that needs the address, so that a later one cannot win out of file order.
    // After the lookup the scan starts again at the first rule.
    if (need_resolve) return false;
  }
  return false;
}

size_t ProviderDataCount(const ProviderData& d) { return d.count; }

RuleProvider::RuleProvider(std::string name, std::string behavior, std::string path)
    : name_(std::move(name)), behavior_(std::move(behavior)), path_(std::move(path)) {}
RuleProvider::~RuleProvider() = default;

// The new data replaces the old after a successful parse, so a file that cannot be read or parsed
// leaves the earlier data in use.
core::Result<void> RuleProvider::Load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return core::Failf("open {}: {}", path_, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // An unchanged file is not parsed again.
  if (data_ && text == loaded_text_) return {};
  auto data = ParseProviderText(behavior_, text, name_);
  if (!data) return core::Fail(data.error());
  data_ = std::move(*data);
  // Set together with data_, so text that failed to parse is tried again on the next Load.
  loaded_text_ = std::move(text);
  return {};
}

// Before the first successful Load nothing matches and need_resolve is left alone.
bool RuleProvider::Match(const Metadata& m, bool& need_resolve) const {
  return data_ && ProviderDataMatch(*data_, m, need_resolve);
}

size_t RuleProvider::Count() const { return data_ ? data_->count : 0; }

}  // namespace minicore
