/*
 * Each JsonWriter method lets sep() place a comma, then appends one token to the shared output
 * string. String escaping and double formatting live in free functions that know nothing of
 * commas, so they also work without a writer. Nothing here checks nesting: callers must pair Begin
 * with End and follow each Key with exactly one value.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/text.h"

namespace common {

void JsonWriter::Key(std::string_view k) {
  sep();
  AppendJSONString(out_, k);
  out_.push_back(':');
  first_ = true;  // the value that follows needs no comma
}

void JsonWriter::String(std::string_view s) { sep(); AppendJSONString(out_, s); }

void JsonWriter::Int(int64_t v) {
  sep();
  // The longest int64_t text, -9223372036854775808, has 20 characters, so to_chars always fits and
  // its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Bool(bool v) { sep(); out_.append(v ? "true" : "false"); }
void JsonWriter::Double(double v) { sep(); AppendJSONDouble(out_, v); }
void JsonWriter::Null() { sep(); out_.append("null"); }
// The text goes out unchecked, so it must be exactly one complete JSON value.
void JsonWriter::Raw(std::string_view json) { sep(); out_.append(json); }

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, so cp must not exceed 0xFFFF; the callers pass only ASCII bytes,
// U+2028 and U+2029.
void appendU(std::string& out, unsigned cp) {
  out.append("\\u");
  out.push_back(kHex[(cp >> 12) & 0xF]);
  out.push_back(kHex[(cp >> 8) & 0xF]);
  out.push_back(kHex[(cp >> 4) & 0xF]);
  out.push_back(kHex[cp & 0xF]);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy a run of bytes that need no escaping in one go (the common case).
    size_t run = i;
    while (run < s.size()) {
      auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<': case '>': case '&': appendU(out, b); break;
        default:
          if (b < 0x20) appendU(out, b);
          else out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    auto rune = DecodeUTF8(s, i);
    if (!rune) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    auto [cp, n] = *rune;
    // JSON allows these two raw, but older JavaScript treats them as line ends inside string
    // literals. Other characters are copied as their original UTF-8 bytes.
    if (cp == 0x2028 || cp == 0x2029) appendU(out, cp);
    else out.append(s.substr(i, n));
    i += n;
  }
  out.push_back('"');
}

void AppendJSONDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {  // Go refuses these; a number keeps the output valid
    out.push_back('0');
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero is kept out because it is below 1e-6 and would otherwise print in exponent form.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, r.ptr - buf);
  if (exp) {
    // Go writes e-07 as e-7 and e+21 as e+21.
    auto e = t.find('e');
    // The first piece ends after the exponent's sign: 1.5e-07 splits into "1.5e-" and "07", and
    // the zero is then stripped to give 1.5e-7.
    out.append(t.substr(0, e + 2));
    auto digits = t.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
  } else {
    out.append(t);
  }
}

}  // namespace common
