#include "proxyproto/http.h"

#include "common/text.h"

namespace proxyproto::http {
namespace {

bool isTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasCtl(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return true;
  }
  return false;
}

// Splits a request-target into the host it names (if any) and its origin
// form. Returns false for a target that is neither origin, absolute,
// authority (CONNECT) nor asterisk form.
bool splitTarget(std::string_view method, std::string_view t, std::string& scheme,
                 std::string& host, std::string& origin) {
  host.clear();
  if (method == "CONNECT" && !t.starts_with('/')) {
    host.assign(t);
    origin.clear();
    return !t.empty();
  }
  std::string_view rest;
  if (t.starts_with('/')) {
    rest = t;
  } else if (t == "*") {
    origin = "*";
    return true;
  } else {
    size_t p = t.find("://");
    if (p == std::string_view::npos || p == 0) return false;
    for (char c : t.substr(0, p)) {
      bool ok = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
      ok = ok || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!ok) return false;
    }
    scheme = common::ToLower(t.substr(0, p));
    std::string_view after = t.substr(p + 3);
    size_t end = after.find_first_of("/?");
    std::string_view authority = after.substr(0, end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    host.assign(authority);
    rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  }
  // rest is "/path?query", "?query" or empty.
  if (rest.empty() || rest.front() == '?') {
    origin = "/";
    origin += rest;
  } else {
    origin.assign(rest);
  }
  return true;
}

// The end of the head (just past its empty line), npos while incomplete, 0
// when the input cannot be a head, or past kMaxHead when it is too long.
size_t headEnd(std::string_view in) {
  size_t pos = 0;
  while (pos < in.size()) {
    size_t nl = in.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = in.substr(pos, nl - pos);
    if (line.empty() || line == "\r") {
      return pos == 0 ? 0 : nl + 1;  // an empty first line is not a start line
    }
    pos = nl + 1;
  }
  return in.size() >= kMaxHead ? kMaxHead + 1 : std::string_view::npos;
}

// One header line into `out`; the reason when it is not a valid one.
const char* headerLine(std::string_view line, std::vector<Header>& out) {
  // Folded continuation lines are obsolete and a smuggling vector: refuse.
  if (line.front() == ' ' || line.front() == '\t') return "folded header line";
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return "malformed header line";
  std::string_view name = line.substr(0, colon);
  std::string_view value = trimBlanks(line.substr(colon + 1));
  if (!isToken(name) || hasCtl(value)) return "malformed header line";
  out.push_back({std::string(name), std::string(value)});
  return nullptr;
}

// Takes the next line off `rest` (its CR LF or LF dropped).
std::string_view nextLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The header lines of a head up to its empty line, into `out`; the reason
// when one is not a valid header line.
const char* headerLines(std::string_view rest, std::vector<Header>& out) {
  while (!rest.empty()) {
    std::string_view line = nextLine(rest);
    if (line.empty()) break;
    if (const char* why = headerLine(line, out)) return why;
  }
  return nullptr;
}

const std::string* findHeader(const std::vector<Header>& hs, std::string_view name) {
  for (const auto& h : hs) {
    if (common::EqualFold(h.name, name)) return &h.value;
  }
  return nullptr;
}

}  // namespace

const std::string* RequestHead::Get(std::string_view name) const {
  return findHeader(headers, name);
}

const std::string* ResponseHead::Get(std::string_view name) const {
  return findHeader(headers, name);
}

Parsed<RequestHead> ParseRequestHead(std::string_view in) {
  // Find the end of the head first so that an incomplete head costs no work
  // beyond the scan.
  size_t end = headEnd(in);
  if (end == std::string_view::npos) return {};
  auto bad = [](const char* why) { return Invalid<RequestHead>(why); };
  if (end == 0) return bad("malformed request head");
  if (end > kMaxHead) return Invalid<RequestHead>(std::string(kErrHeadTooLarge));

  RequestHead out;
  std::string_view head = in.substr(0, end);
  std::string_view line = nextLine(head);  // not empty: headEnd saw to that
  size_t s1 = line.find(' ');
  if (s1 == std::string_view::npos) return bad("malformed request line");
  size_t s2 = line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return bad("malformed request line");
  std::string_view method = line.substr(0, s1);
  std::string_view target = line.substr(s1 + 1, s2 - s1 - 1);
  std::string_view proto = line.substr(s2 + 1);
  if (!isToken(method) || target.empty() || hasCtl(target) ||
      target.find(' ') != std::string_view::npos) {
    return bad("malformed request line");
  }
  if (proto.size() != 8 || !proto.starts_with("HTTP/1.") || proto[7] < '0' || proto[7] > '9') {
    return bad("not HTTP/1.x");
  }
  out.method.assign(method);
  out.target.assign(target);
  out.proto.assign(proto);
  if (const char* why = headerLines(head, out.headers)) return bad(why);

  std::string url_host;
  if (!splitTarget(out.method, out.target, out.scheme, url_host, out.origin_target)) {
    return bad("malformed request target");
  }
  if (!url_host.empty()) {
    out.host = std::move(url_host);
  } else if (const std::string* h = out.Get("Host")) {
    out.host = *h;
  }
  return Done(std::move(out), end);
}

Parsed<int> ParseResponseStatus(std::string_view in) {
  size_t end = headEnd(in);
  if (end == std::string_view::npos) return {};
  if (end == 0 || end > kMaxHead) return Invalid<int>("malformed response head");
  // "HTTP/1.x SSS" and an optional reason.
  if (!in.starts_with("HTTP/1.") || end < 12 || in[8] != ' ') {
    return Invalid<int>("malformed status line");
  }
  int code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (in[i] < '0' || in[i] > '9') return Invalid<int>("malformed status code");
    code = code * 10 + (in[i] - '0');
  }
  return Done(code, end);
}

Parsed<ResponseHead> ParseResponseHead(std::string_view in) {
  auto st = ParseResponseStatus(in);
  if (st.status != Parse::kDone) {
    Parsed<ResponseHead> r;
    r.status = st.status;
    r.error = std::move(st.error);
    return r;
  }
  ResponseHead out;
  out.status = st.value;
  out.proto.assign(in.substr(0, 8));
  std::string_view head = in.substr(0, st.consumed);
  nextLine(head);  // the status line, read above
  if (const char* why = headerLines(head, out.headers)) return Invalid<ResponseHead>(why);
  return Done(std::move(out), st.consumed);
}

std::pair<std::string, std::string> ParseBasicAuth(std::string_view value) {
  // The scheme is case-insensitive and clients differ in the blanks around
  // the credentials: "basic", "BASIC", tabs and runs of spaces all occur.
  value = trimBlanks(value);
  size_t gap = value.find_first_of(" \t");
  if (gap == std::string_view::npos || !common::EqualFold(value.substr(0, gap), "Basic")) return {};
  std::string_view enc = trimBlanks(value.substr(gap));
  auto dec = common::Base64Decode(enc);
  if (!dec && enc.find('=') == std::string_view::npos && enc.size() % 4 != 0) {
    // Unpadded form: restore the padding the standard decoder wants.
    std::string padded(enc);
    padded.append((4 - enc.size() % 4) % 4, '=');
    dec = common::Base64Decode(padded);
  }
  if (!dec) return {};
  size_t colon = dec->find(':');
  if (colon == std::string::npos) return {*dec, ""};
  return {dec->substr(0, colon), dec->substr(colon + 1)};
}

std::string BasicAuthValue(std::string_view user, std::string_view password) {
  std::string plain(user);
  plain += ':';
  plain += password;
  return "Basic " + common::Base64Encode(plain);
}

std::string ConnectRequest(std::string_view target, std::string_view proxy_authorization) {
  std::string out = "CONNECT ";
  out += target;
  out += " HTTP/1.1\r\nHost: ";
  out += target;
  out += "\r\n";
  if (!proxy_authorization.empty()) {
    out += "Proxy-Authorization: ";
    out += proxy_authorization;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string DialTarget(const RequestHead& req) {
  std::string t = req.host;
  if (t.find(':') == std::string::npos) t += ":80";
  return t;
}

std::string BuildForwardHead(const RequestHead& req, Persistence p) {
  auto is = [](const Header& h, std::string_view n) { return common::EqualFold(h.name, n); };
  std::string out;
  out.reserve(256);
  out += req.method;
  out += ' ';
  out += req.origin_target;
  out += " HTTP/1.1\r\nHost: ";
  out += req.host;
  out += "\r\n";
  bool add_close = p == Persistence::kClose;
  if (p == Persistence::kAsClient && req.proto == "HTTP/1.0") {
    // An HTTP/1.0 client expects the server to close after the response
    // unless it asked for keep-alive; the upgraded request must say so.
    const std::string* c = req.Get("Connection");
    add_close = c == nullptr || !common::EqualFold(common::TrimSpace(*c), "keep-alive");
    if (c != nullptr && common::ToLower(*c).find("close") != std::string::npos) add_close = false;
  }
  for (std::string_view first : {"User-Agent", "Content-Length", "Transfer-Encoding"}) {
    for (const auto& h : req.headers) {
      if (is(h, first)) out += h.name + ": " + h.value + "\r\n";
    }
  }
  for (const auto& h : req.headers) {
    if (is(h, "Host") || is(h, "User-Agent") || is(h, "Content-Length") ||
        is(h, "Transfer-Encoding") || is(h, "Proxy-Authorization") || is(h, "Proxy-Connection")) {
      continue;
    }
    if (p == Persistence::kClose && (is(h, "Connection") || is(h, "Keep-Alive"))) continue;
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  if (add_close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

}  // namespace proxyproto::http
