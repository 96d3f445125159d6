#include "hostmatch/hostmatch.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <locale.h>
#include <wctype.h>

#include "common/text.h"

namespace hostmatch {

namespace {

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// glibc's built-in C.UTF-8 carries Unicode's simple case mappings; the
// process locale is left alone.
locale_t unicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t lowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = common::DecodeUTF8(s, i);
    if (!d) {
      out += s[i++];
      continue;
    }
    appendUTF8(out, lowerRune(d->first));
    i += d->second;
  }
  return out;
}

std::string_view TrimDots(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

core::Result<Regex> Regex::Compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  // UTF with Unicode classes: \d, \w and [[:alpha:]] take every script, as
  // on a .NET-style engine. Invalid UTF-8 in subjects is tolerated rather
  // than an error on every match.
  const uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   opts, &err, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(err, buf, sizeof buf);
    std::string msg = n > 0 ? std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n))
                            : "invalid regular expression";
    return core::Failf("{} at offset {}", msg, offset);
  }
  // JIT only speeds matching up; without it the interpreter gives the same answers.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  Regex r;
  r.pattern_ = std::string(pattern);
  r.code_ = std::shared_ptr<pcre2_code>(code, pcre2_code_free);
  return r;
}

bool Regex::Find(std::string_view subject) const {
  if (!code_) return false;
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  if (!md) return false;
  int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       0, md, nullptr);
  pcre2_match_data_free(md);
  return rc >= 0;
}

core::Result<Rule> Rule::Make(std::string_view type, std::string_view payload) {
  Rule r;
  if (type == "DOMAIN") {
    r.type_ = Type::kDomain;
  } else if (type == "DOMAIN-SUFFIX") {
    r.type_ = Type::kSuffix;
  } else if (type == "DOMAIN-KEYWORD") {
    r.type_ = Type::kKeyword;
  } else if (type == "DOMAIN-REGEX") {
    auto re = Regex::Compile(payload);
    if (!re) return core::Fail(re.error());
    r.type_ = Type::kRegex;
    r.payload_ = std::string(payload);
    r.regex_ = std::make_shared<const Regex>(std::move(*re));
    return r;
  } else {
    return core::Failf("unsupported rule type {}", type);
  }
  r.payload_ = Lower(payload);
  return r;
}

bool Rule::Match(std::string_view host) const {
  switch (type_) {
    case Type::kDomain:
      return host == payload_;
    case Type::kSuffix:
      // An empty suffix matches names ending in a dot and connections
      // without a name, as the core's plain string test does.
      return host == payload_ || hasSuffix(host, "." + payload_);
    case Type::kKeyword:
      return host.find(payload_) != std::string_view::npos;
    case Type::kRegex:
      return regex_->Find(host);
  }
  return false;
}

bool GlobMatch(std::string_view pattern, std::string_view text) {
  // One step over a character: a whole UTF-8 sequence, or one stray byte.
  auto step = [](std::string_view s, size_t i) -> size_t {
    auto d = common::DecodeUTF8(s, i);
    return d ? d->second : 1;
  };
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      if (p + 1 == pattern.size()) return true;  // a trailing "*" takes the rest
      star = p++;
      mark = t;
      continue;
    }
    if (p < pattern.size()) {
      if (pattern[p] == '?') {
        ++p;
        t += step(text, t);
        continue;
      }
      size_t n = step(pattern, p);
      if (pattern.substr(p, n) == text.substr(t, n)) {
        p += n;
        t += n;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    p = star + 1;
    mark += step(text, mark);
    t = mark;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace hostmatch
