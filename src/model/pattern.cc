/*
 * Checks text typed for proxies and rule patterns, and turns a pattern into the rule line the core
 * reads. PatternRefusal first screens the raw characters, then builds the rule through PatternRule
 * and looks at the result, so a pattern is judged by what it becomes. PatternRule itself rejects
 * nothing, so callers are expected to have passed PatternRefusal first. The functions ending in
 * Refusal return a structured error, and their Problem counterparts reduce it to its text. Nothing
 * here keeps state between calls.
 */
#include "model/pattern.h"

#include <cctype>

#include "common/net.h"
#include "hostmatch/hostmatch.h"
#include "common/text.h"
#include "model/model.h"

namespace model {

namespace {

bool isAddress(std::string_view p) {
  return common::ParseIP(p).has_value();
}

// Characters that are controls or line breaks to a YAML reader or a rule
// line: C0, DEL, C1, the Unicode line and paragraph separators, and the two
// non-characters U+FFFE and U+FFFF.
bool isControl(char32_t c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
         c == 0xfffe || c == 0xffff;
}

// Blanks a host name never holds: the ASCII space and the Unicode spaces.
bool isBlank(char32_t c) {
  return c == ' ' || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200b) || c == 0x202f ||
         c == 0x205f || c == 0x3000 || c == 0xfeff;
}

// The first offending character in text order decides the message, and an empty text passes.
// `host` adds the bans on blanks and commas, which usernames and passwords may contain.
std::optional<core::Error> fieldProblem(std::string_view field, std::string_view text,
                                        bool host) {
  const core::Invalid bad{std::string(field), "invalid_characters"};
  for (size_t i = 0; i < text.size();) {
    auto d = common::DecodeUTF8(text, i);
    if (!d) return core::Refusalf(bad, "{} is not valid UTF-8", field);
    if (isControl(d->first)) {
      return core::Refusalf(bad, "{} must not contain line breaks or other control characters",
                            field);
    }
    if (host && isBlank(d->first)) return core::Refusalf(bad, "{} must not contain blanks", field);
    if (host && d->first == ',') return core::Refusalf(bad, "{} must not contain commas", field);
    // `second` is the byte length of the decoded character, so the scan moves by whole characters
    // and not by bytes.
    i += d->second;
  }
  return std::nullopt;
}

}  // namespace

// Checked in the order host, username, password; the first problem found is the one reported.
std::optional<core::Error> ProxyTextRefusal(std::string_view host, std::string_view user,
                                            std::string_view pass) {
  if (auto p = fieldProblem("host", host, true)) return p;
  if (auto p = fieldProblem("username", user, false)) return p;
  return fieldProblem("password", pass, false);
}

std::optional<std::string> ProxyTextProblem(std::string_view host, std::string_view user,
                                            std::string_view pass) {
  if (auto e = ProxyTextRefusal(host, user, pass)) return e->Text();
  return std::nullopt;
}

std::string CoreRule::Line() const {
  std::string out = type + "," + payload;
  if (!params.empty()) out += "," + params;
  return out;
}

// Looser than the field checks above: control characters and line breaks pass, and just broken
// UTF-8 is reported.
std::optional<std::string> TextProblem(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto d = common::DecodeUTF8(text, i);
    if (!d) return "text is not valid UTF-8";
    i += d->second;
  }
  return std::nullopt;
}

// The result is a view that owns no text, so PatternRule copies it into a string before storing it
// in a rule.
std::string_view CoreHost(std::string_view host) { return hostmatch::TrimDots(host); }

// Anchored at both ends so the whole host must match: "*.a-b?.com" becomes "^.*\.a-b.\.com$".
// Bytes from 0x80 up are copied unescaped, which keeps multi-byte characters whole.
std::string WildcardRegex(std::string_view pattern) {
  std::string out = "^";
  for (char c : pattern) {
    // std::isalnum is undefined for negative values, which a plain char above 0x7f can have.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '*') {
      out += ".*";
    } else if (c == '?') {
      out += '.';
    } else if (u < 0x80 && !std::isalnum(u) && c != '-' && c != '_') {
      // Punctuation escaped with a backslash reads as itself in every
      // regular-expression dialect the cores use.
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  out += '$';
  return out;
}

// A recognised `kind` settles the rule type; any other value, such as an empty one, falls through
// to detection from the pattern's form.
CoreRule PatternRule(std::string_view pattern, std::string_view kind) {
  std::string p(pattern);
  auto cidr = [&](std::string_view pat) {
    std::string s(pat);
    if (s.find('/') == std::string::npos) s += s.find(':') != std::string::npos ? "/128" : "/32";
    return CoreRule{"IP-CIDR", s, "no-resolve"};
  };
  if (kind == kKindRegex) return {"DOMAIN-REGEX", p, ""};
  if (kind == kKindDomain) return {"DOMAIN", std::string(CoreHost(pattern)), ""};
  if (kind == kKindWildcard) return {"DOMAIN-REGEX", WildcardRegex(CoreHost(pattern)), ""};
  if (kind == kKindIPCIDR) return cidr(pattern);
  if (kind == kKindSuffix) {
    std::string_view s = pattern;
    if (s.starts_with("*.")) s.remove_prefix(2);
    return {"DOMAIN-SUFFIX", std::string(CoreHost(s)), ""};
  }
  if (kind == kKindKeyword) {
    std::string_view s = pattern;
    while (!s.empty() && s.front() == '*') s.remove_prefix(1);
    while (!s.empty() && s.back() == '*') s.remove_suffix(1);
    return {"DOMAIN-KEYWORD", std::string(s), ""};
  }
  // The order matters from here on: "*.example.*" meets the suffix test before the keyword test. A
  // text with a slash that does not parse as a network ends up as a plain domain.
  if (isAddress(pattern)) return cidr(pattern);
  if (p.find('/') != std::string::npos && common::ParseCIDR(pattern)) return cidr(pattern);
  if (pattern.starts_with("*.")) return {"DOMAIN-SUFFIX", std::string(CoreHost(pattern.substr(2))), ""};
  // More than two characters guarantees something between the stars: "*ads*" yields "ads".
  if (pattern.size() > 2 && pattern.front() == '*' && pattern.back() == '*') {
    return {"DOMAIN-KEYWORD", p.substr(1, p.size() - 2), ""};
  }
  return {"DOMAIN", std::string(CoreHost(pattern)), ""};
}

std::optional<core::Error> PatternRefusal(std::string_view pattern, std::string_view kind) {
  const core::Invalid chars{"pattern", "invalid_characters"};
  if (pattern.empty()) return core::Refusalf({"pattern", "required"}, "pattern must not be empty");
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  if (pattern.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return core::Refusalf(chars, "pattern must not contain newlines or NUL characters");
  }
  for (size_t i = 0; i < pattern.size();) {
    auto d = common::DecodeUTF8(pattern, i);
    if (!d) return core::Refusalf(chars, "pattern is not valid UTF-8");
    if (isControl(d->first)) return core::Refusalf(chars, "pattern must not contain control characters");
    i += d->second;
  }
  if (kind != kKindRegex && pattern.find(',') != std::string_view::npos) {
    return core::Refusalf(chars, "pattern must not contain commas");
  }
  // The core drops a rule it cannot compile with only a warning, so such a
  // pattern would silently protect nothing.
  if (kind == kKindRegex) {
    if (auto re = hostmatch::Regex::Compile(pattern); !re) {
      return core::Refusalf({"pattern", "invalid_format"}, "invalid regular expression: {}",
                            re.error().Text());
    }
  }
  CoreRule r = PatternRule(pattern, kind);
  // An empty payload means nothing was left to match on, as with the suffix "*." or the keyword
  // "***". Wildcards need their own test because their payload holds at least "^$".
  bool every = r.payload.empty();
  if (kind == kKindWildcard) {
    // Only stars: every host name, and on the core even connections without one.
    every = CoreHost(pattern).find_first_not_of('*') == std::string_view::npos;
  }
  if (every) {
    return core::Refusalf({"pattern", "matches_everything"},
                          "pattern matches every connection once its '*' and '.' are removed");
  }
  return std::nullopt;
}

std::optional<std::string> PatternProblem(std::string_view pattern, std::string_view kind) {
  if (auto e = PatternRefusal(pattern, kind)) return e->Text();
  return std::nullopt;
}

}  // namespace model
