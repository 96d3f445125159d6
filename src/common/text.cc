/*
 * Turns values into text and back: quoted strings for messages, durations and RFC 3339 times, hex,
 * Base64, and UTF-8 code points. It also supplies random bytes and small ASCII helpers for
 * trimming, splitting and case. The functions keep no state between calls. Parsers reject
 * malformed input through an error or an empty optional, and the public functions share a few
 * private helpers, such as one UTF-8 decoder for quoting and decoding and one fraction formatter
 * for times and durations.
 */
#include "common/text.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace common {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Decodes one UTF-8 sequence; returns its length or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t* cp) {
  // The caller must ensure i < s.size(); only the continuation bytes are bounds-checked below.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) { *cp = b; return 1; }
  size_t n;
  uint32_t c, min;
  // min is the smallest code point that needs this many bytes. It exposes overlong forms: C0 80
  // decodes to 0, below 0x80, and is refused.
  if ((b & 0xE0) == 0xC0) { n = 2; c = b & 0x1F; min = 0x80; }
  else if ((b & 0xF0) == 0xE0) { n = 3; c = b & 0x0F; min = 0x800; }
  else if ((b & 0xF8) == 0xF0) { n = 4; c = b & 0x07; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 2, then 130, then 8364, which is U+20AC.
    c = (c << 6) | (cb & 0x3F);
  }
  // Also refuses surrogates, which are not valid in UTF-8, and values beyond the Unicode range.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return n;
}

// Close to Go's unicode.IsPrint for the runes a log line meets: C0/C1 controls,
// DEL, the soft hyphen and the line/paragraph separators are not printable.
bool isPrintRune(uint32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c < 0xA0) return false;
  if (c == 0xAD || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  // Whatever is not listed above counts as printable, unassigned code points included.
  return true;
}

void appendHexByte(std::string& out, unsigned char b) {
  out.push_back(kHexDigits[b >> 4]);
  out.push_back(kHexDigits[b & 0xF]);
}

// "12.345" style fraction of v (in units of 10^prec), trailing zeros dropped.
std::string fracDigits(uint64_t v, int prec) {
  // Filled from the right so that leading zeros survive: 5000000 with prec 9 becomes "005000000",
  // then "005". Zero ends up empty, which tells callers to leave out the point. v must be below
  // 10^prec.
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t c = 0;
    size_t n = decodeRune(s, i, &c);
    // An invalid byte is escaped alone and decoding resumes at the next one, so a damaged sequence
    // does not swallow the valid text after it.
    if (n == 0) {
      out.append("\\x");
      appendHexByte(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (isPrintRune(c)) {
          out.append(s.substr(i, n));
        } else if (c < 0x80) {
          out.append("\\x");
          appendHexByte(out, static_cast<unsigned char>(c));
        } else if (c < 0x10000) {
          out.append(fmt::format("\\u{:04x}", c));
        } else {
          out.append(fmt::format("\\U{:08x}", c));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64_t would overflow, so 1 is added first and restored in unsigned
  // arithmetic: -5 becomes 4, then 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: the largest unit that keeps the integer part non-zero.
    const char* unit;
    int prec;
    if (u < 1000) { unit = "ns"; prec = 0; }
    else if (u < 1000000) { unit = "µs"; prec = 3; }
    else { unit = "ms"; prec = 6; }
    // The divisor is 10^prec, so the remainder is the fraction: 1500000 ns gives 1 and 500000,
    // printed as "1.5ms".
    uint64_t div = prec == 0 ? 1 : (prec == 3 ? 1000 : 1000000);
    out = std::to_string(u / div);
    if (prec > 0) {
      auto frac = fracDigits(u % div, prec);
      if (!frac.empty()) out += "." + frac;
    }
    out += unit;
  } else {
    uint64_t secs = u / 1000000000ULL;
    auto frac = fracDigits(u % 1000000000ULL, 9);
    // Built from the right, smallest unit first: 3723.5 s becomes "3.5s", then "2m3.5s", then
    // "1h2m3.5s". Once a larger unit appears, smaller ones stay even at zero, as in "1h0m0s".
    std::string s = std::to_string(secs % 60);
    if (!frac.empty()) s += "." + frac;
    s += "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

std::string FormatRFC3339(SysTime t) {
  // floor rounds down before 1970 too: half a second before the epoch belongs to second -1, where
  // a cast would give 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  struct tm tm;
  // Converts to UTC, which the literal Z in the format relies on, and writes to a local struct
  // instead of a shared buffer.
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string FormatRFC3339Nano(SysTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // Never negative, because secs was rounded down; the unsigned cast below depends on that.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string base = FormatRFC3339(secs);
  auto frac = fracDigits(static_cast<uint64_t>(ns), 9);
  if (frac.empty()) return base;
  base.pop_back();  // 'Z'
  return base + "." + frac + "Z";
}

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int Y, M, D, h, m, sec;
  // 20 is the shortest valid form: 19 characters of date and time plus Z. The size test comes
  // first, so the direct indexing after it stays in range.
  if (s.size() < 20 || !num(0, 4, &Y) || s[4] != '-' || !num(5, 2, &M) || s[7] != '-' ||
      !num(8, 2, &D) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' ||
      !num(14, 2, &m) || s[16] != ':' || !num(17, 2, &sec)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds and carries over: 23:59:60 becomes midnight of the
  // next day.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but ignored, so longer fractions are cut off, not
      // rounded.
      if (digits < 9) { nanos = nanos * 10 + (s[i] - '0'); ++digits; }
      ++i;
    }
    if (digits == 0) return std::nullopt;
    // Scales short fractions up to nanoseconds: ".5" is read as 5 and becomes 500000000.
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om)) {
      return std::nullopt;
    }
    // Seconds east of UTC, subtracted later: +02:30 gives 9000, so 12:00 there is 09:30 UTC.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (i != s.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(Y), std::chrono::month(M), std::chrono::day(D)};
  // Catches days that the range test above lets pass, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  auto days = std::chrono::sys_days(ymd);
  SysTime t = days + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(sec) -
              std::chrono::seconds(offset);
  return t + std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(nanos));
}

int64_t UnixMilli(SysTime t) {
  // The cast rounds toward zero, so a time half a millisecond before the epoch gives 0.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) appendHexByte(out, b);
  return out;
}

core::Result<std::string> HexDecode(std::string_view hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  // Takes whole pairs only. A bad digit within a pair is therefore reported ahead of an odd
  // length, which is checked after the loop.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0) return core::Failf("encoding/hex: invalid byte: U+{:04X} {}", (unsigned char)hex[i], Quote(hex.substr(i, 1)));
    if (lo < 0) return core::Failf("encoding/hex: invalid byte: U+{:04X} {}", (unsigned char)hex[i + 1], Quote(hex.substr(i + 1, 1)));
    // The first digit is the high half: "4a" gives 4 * 16 + 10 = 74, the letter J.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (hex.size() % 2 != 0) return core::Failf("encoding/hex: odd length hex string");
  return out;
}

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from kStd in the last two characters only, avoiding '+' and '/', which have meanings of
// their own in URLs.
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64Enc(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes form 24 bits, emitted as four groups of six from the top down.
    uint32_t v = (uint8_t)in[i] << 16 | (uint8_t)in[i + 1] << 8 | (uint8_t)in[i + 2];
    out.push_back(alpha[v >> 18 & 63]);
    out.push_back(alpha[v >> 12 & 63]);
    out.push_back(alpha[v >> 6 & 63]);
    out.push_back(alpha[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    // One or two remaining bytes are padded with zero bits: "A" (0x41) gives the groups 16 and 16,
    // so "QQ" plus "==".
    uint32_t v = (uint8_t)in[i] << 16;
    if (rest == 2) v |= (uint8_t)in[i + 1] << 8;
    out.push_back(alpha[v >> 18 & 63]);
    out.push_back(alpha[v >> 12 & 63]);
    if (rest == 2) out.push_back(alpha[v >> 6 & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

core::Result<std::string> b64Dec(std::string_view in, const char* alpha, bool pad) {
  // Maps a character to its six-bit value, with -1 for everything outside the alphabet. That
  // includes '=', so padding in the middle is an error.
  int8_t table[256];
  std::memset(table, -1, sizeof table);
  for (int i = 0; i < 64; ++i) table[(uint8_t)alpha[i]] = static_cast<int8_t>(i);
  size_t len = in.size();
  if (pad) {
    if (len % 4 != 0) return core::Failf("illegal base64 data at input byte {}", len - len % 4);
    // Drops at most two padding characters; a third would reach the table and fail.
    if (len >= 1 && in[len - 1] == '=') --len;
    if (len >= 1 && in[len - 1] == '=') --len;
  } else if (len % 4 == 1) {
    return core::Failf("illegal base64 data at input byte {}", len - 1);
  }
  std::string out;
  out.reserve(len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    int8_t v = table[(uint8_t)in[i]];
    if (v < 0) return core::Failf("illegal base64 data at input byte {}", i);
    // Old bits may shift out at the top harmlessly, since at most 12 low bits are still needed.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // For "QQ", 16 and 16 make 1040 with 12 bits; shifting right by 4 gives 65, the letter A.
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // Leftover bits must be zero, as Go's strict decoder demands.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "QR==" would also decode to A but leaves a 1 in the spare bits. Refusing it means one byte
    // string has one accepted text.
    return core::Failf("illegal base64 data at input byte {}", len - 1);
  }
  if (pad && len % 4 == 1) return core::Failf("illegal base64 data at input byte {}", len);
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view b) { return b64Enc(b, kStd, true); }
std::string Base64URLEncode(std::string_view b) { return b64Enc(b, kURL, false); }
core::Result<std::string> Base64Decode(std::string_view t) { return b64Dec(t, kStd, true); }

core::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // The kernel may deliver fewer bytes than asked, or be interrupted by a signal, so the loop
    // goes on until all n are there. With n = 0 it is never called.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::Failf("getrandom: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

// n counts random bytes, not characters: 16 yields 32 hex digits.
core::Result<std::string> RandomHex(size_t n) {
  auto b = RandomBytes(n);
  if (!b) return core::Fail(b.error());
  return HexEncode(*b);
}

// The result points into the caller's text and must not outlive it. Text made up of blanks alone
// comes back empty.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      // The rest after the last separator is always added, so the result has one piece more than
      // there are separators. Empty pieces are kept: "a::b" gives "a", "" and "b".
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters only, whatever the locale; bytes of multi-byte UTF-8 characters pass
  // through untouched.
  for (auto& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Comparing sizes first avoids two copies, and is valid because ToLower never changes the
  // length. Letters outside ASCII must match exactly.
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

// i must lie inside s. The second value is the number of bytes to advance to reach the next
// character.
std::optional<std::pair<char32_t, size_t>> DecodeUTF8(std::string_view s, size_t i) {
  uint32_t cp = 0;
  size_t n = decodeRune(s, i, &cp);
  if (n == 0) return std::nullopt;
  return std::pair<char32_t, size_t>{cp, n};
}

}  // namespace common
