// Text forms shared across the service: Go's %q quoting and %v durations,
// RFC 3339 UTC times, hex, Base64 and secure random bytes. Pure; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace common {

// Go's strconv.Quote: double quotes, escapes for quotes, backslashes,
// control characters and invalid UTF-8.
std::string Quote(std::string_view s);

// Go's time.Duration.String: "0s", "300ms", "1.5s", "1m5s", "5m0s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

using SysTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z" (whole seconds, UTC).
std::string FormatRFC3339(SysTime t);
// "2006-01-02T15:04:05.123Z": fractional seconds, trailing zeros dropped.
std::string FormatRFC3339Nano(SysTime t);
// Parses RFC 3339 with "Z" or a numeric offset and optional fraction.
std::optional<SysTime> ParseRFC3339(std::string_view s);
int64_t UnixMilli(SysTime t);
inline int64_t NowMs() { return UnixMilli(std::chrono::system_clock::now()); }

std::string HexEncode(std::string_view bytes);
// Go's hex.DecodeString: fails on odd length or a non-hex character.
core::Result<std::string> HexDecode(std::string_view hex);

std::string Base64Encode(std::string_view bytes);         // standard, padded
std::string Base64URLEncode(std::string_view bytes);      // URL-safe, unpadded
core::Result<std::string> Base64Decode(std::string_view text);     // standard, padded

// Bytes from the kernel's secure random source (getrandom).
core::Result<std::string> RandomBytes(size_t n);
// 2n lower-case hex characters from n secure random bytes.
core::Result<std::string> RandomHex(size_t n);

// Trims ASCII white space (Go's strings.TrimSpace for ASCII input).
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// Decodes one UTF-8 sequence at s[i]: the code point and its length, or
// nullopt for malformed input (overlong forms and surrogates included).
std::optional<std::pair<char32_t, size_t>> DecodeUTF8(std::string_view s, size_t i);

}  // namespace common
