#include "hostmatch/hostmatch.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <locale.h>
#include <algorithm>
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

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The core's engine refuses some syntax that PCRE2 accepts, and reads a few
// forms differently; a pattern the core would drop must not pass here. This
// walks the pattern once, refuses those forms with the core engine's wording,
// and rewrites \uHHHH (the core's four-digit escape) as PCRE2's \x{HHHH}.
// Whatever it lets through is left to PCRE2, which refuses the rest.
core::Result<std::string> toPCRE2(std::string_view re) {
  std::string out;
  out.reserve(re.size() + 8);
  bool in_class = false;
  size_t class_start = 0;  // offset just after "[" or "[^"
  // A quantifier just ended (a lazy "?" may follow once); another one is an
  // error on the core, and a possessive "+" is exactly that.
  bool after_quant = false, lazy_taken = false;
  auto fail = [](std::string_view what, size_t at) {
    return core::Fail(core::Errorf("{} at offset {}", what, at));
  };
  // "{n}", "{n,}" or "{n,m}" at i: its length, or 0 when the brace is literal.
  auto braceQuant = [&](size_t i) -> size_t {
    size_t j = i + 1;
    auto digits = [&] {
      size_t k = j;
      while (j < re.size() && re[j] >= '0' && re[j] <= '9') ++j;
      return j > k;
    };
    if (!digits()) return 0;
    if (j < re.size() && re[j] == ',') {
      ++j;
      digits();
    }
    return j < re.size() && re[j] == '}' ? j - i + 1 : 0;
  };
  for (size_t i = 0; i < re.size();) {
    const char c = re[i];
    if (c == '\\') {
      if (i + 1 >= re.size()) return fail("illegal \\ at end of pattern", i);
      const char e = re[i + 1];
      after_quant = false;
      if (!isWordByte(e)) {
        out.append(re.substr(i, 2));
        i += 2;
        continue;
      }
      if (e == 'u') {
        if (i + 6 > re.size() || !std::all_of(re.begin() + i + 2, re.begin() + i + 6, isHex)) {
          return fail("insufficient hexadecimal digits", i);
        }
        out += "\\x{";
        out.append(re.substr(i + 2, 4));
        out += '}';
        i += 6;
        continue;
      }
      if (e == 'x' && !(i + 2 < re.size() && re[i + 2] == '{') &&
          !(i + 4 <= re.size() && isHex(re[i + 2]) && isHex(re[i + 3]))) {
        return fail("insufficient hexadecimal digits", i);
      }
      if (e == 'k' && (in_class || i + 2 >= re.size() || (re[i + 2] != '<' && re[i + 2] != '\''))) {
        return fail("malformed \\k<...> named back reference", i);
      }
      const std::string_view known = in_class ? "wWsSdDpPxuabefnrtvc0123456789"
                                              : "bBAGZzwWsSdDpPkxuaefnrtvc0123456789";
      if (known.find(e) == std::string_view::npos) {
        return fail(fmt::format("unrecognized escape sequence \\{}", e), i);
      }
      out.append(re.substr(i, 2));
      i += 2;
      continue;
    }
    if (in_class) {
      if (c == ']' && i > class_start) {
        in_class = false;
      } else if (c == '[' && i + 1 < re.size() &&
                 (re[i + 1] == ':' || re[i + 1] == '.' || re[i + 1] == '=')) {
        return fail("POSIX classes ([:name:]) are not read by the proxy core's engine", i);
      } else if (c == '-' && i + 1 < re.size() && re[i + 1] == '[') {
        return fail("character-class subtraction is read differently by the proxy core's engine", i);
      }
      out += c;
      ++i;
      continue;
    }
    size_t qlen = c == '*' || c == '+' || c == '?' ? 1 : c == '{' ? braceQuant(i) : 0;
    if (qlen > 0) {
      if (after_quant) {
        if (c == '?' && !lazy_taken) {
          lazy_taken = true;
          out += c;
          ++i;
          continue;
        }
        return fail("invalid nested repetition operator", i);
      }
      after_quant = true;
      lazy_taken = false;
      out.append(re.substr(i, qlen));
      i += qlen;
      continue;
    }
    after_quant = false;
    if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < re.size() && re[i] == '^') out += re[i++];
      class_start = i + 1;  // a "]" right at the start is a member
      continue;
    }
    if (c == '(' && i + 1 < re.size() && re[i + 1] == '*') {
      return fail("missing argument to repetition operator", i + 1);
    }
    if (c == '(' && i + 1 < re.size() && re[i + 1] == '?') {
      size_t j = i + 2;
      const char g = j < re.size() ? re[j] : '\0';
      bool ok = g == ':' || g == '=' || g == '!' || g == '>' || g == '(' || g == '#' || g == '\'';
      if (g == '<') {
        // Lookbehind or a name; a name's characters are PCRE2's to judge.
        ok = j + 1 < re.size() && (re[j + 1] == '=' || re[j + 1] == '!' || isWordByte(re[j + 1]));
      } else if (!ok) {
        // Inline options: only the letters the core knows.
        size_t k = j;
        while (k < re.size() && std::string_view("imnsx-").find(re[k]) != std::string_view::npos) ++k;
        ok = k > j && k < re.size() && (re[k] == ')' || re[k] == ':');
      }
      if (!ok) {
        return fail(fmt::format("unrecognized grouping construct: {}", re.substr(i, std::min<size_t>(3, re.size() - i))), i);
      }
      if (g == '#') {
        // A comment runs to the next ")" whatever it holds.
        size_t end = re.find(')', j);
        if (end == std::string_view::npos) return fail("unterminated comment", i);
        out.append(re.substr(i, end - i + 1));
        i = end + 1;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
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
  auto translated = toPCRE2(pattern);
  if (!translated) return core::Fail(translated.error());
  int err = 0;
  PCRE2_SIZE offset = 0;
  // UTF with Unicode classes: \d, \w and [[:alpha:]] take every script, as
  // on a .NET-style engine. Invalid UTF-8 in subjects is tolerated rather
  // than an error on every match.
  const uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()),
                                   translated->size(), opts, &err, &offset, nullptr);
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
