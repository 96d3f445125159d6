/*
 * Looks up headers, cookies and query parameters by linear scan and decodes percent escapes. The
 * first match wins; header names ignore case, cookie and query names do not. Nothing is cached, so
 * Cookie and Query split the raw text again on each call.
 */
#include "server/http.h"

#include <strings.h>

#include "common/text.h"

namespace server {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  // Equal sizes are required first, which also keeps strncasecmp inside views that need not end in
  // a NUL.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, the
      // letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const std::string* Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return &v;
  }
  return nullptr;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (!iequal(k, "Cookie")) continue;
    for (const auto& part : common::Split(v, ';')) {
      std::string_view p = common::TrimSpace(part);
      auto eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      if (common::TrimSpace(p.substr(0, eq)) != name) continue;
      std::string_view val = common::TrimSpace(p.substr(eq + 1));
      // Strips one surrounding pair of quotes; the size test keeps a lone quote from counting as
      // both ends.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') {
        val = val.substr(1, val.size() - 2);
      }
      return std::string(val);
    }
  }
  return std::nullopt;
}

std::string Request::Query(std::string_view key) const {
  for (const auto& part : common::Split(raw_query, '&')) {
    auto eq = part.find('=');
    // Without "=" the find result is npos, so substr takes the whole part as the key.
    auto k = PercentDecode(std::string_view(part).substr(0, eq), true);
    if (!k || *k != key) continue;
    if (eq == std::string::npos) return "";
    // A malformed value reads as "", the same as an absent parameter.
    return PercentDecode(std::string_view(part).substr(eq + 1), true).value_or("");
  }
  return "";
}

void Response::Set(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    // Replaces the first match in place and keeps its existing name spelling.
    if (iequal(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

const std::string* Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return &v;
  }
  return nullptr;
}

}  // namespace server
