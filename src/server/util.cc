/*
 * Builds pieces the handlers share: JSON replies and errors, audit entries, the stored list of
 * deleted upstreams, and the reading of addresses from requests and settings. The error helpers
 * all end in writeErrorWith, which shapes the body, and writeJSONRaw, which puts it in the
 * response. clientIP starts from remote_addr and turns to the proxy headers when that peer is
 * loopback or listed; loginClient builds on it. No state is kept here; what must last goes through
 * the store in env.
 */
#include "server/util.h"

#include <algorithm>

#include "common/fd_budget.h"
#include "common/log.h"
#include "common/text.h"
#include "store/settings.h"

namespace server {

// `json` must already be serialised, as it is sent unchecked with a line feed added.
void writeJSONRaw(Response& w, int status, std::string json) {
  w.status = status;
  w.Set("Content-Type", "application/json");
  w.body = std::move(json);
  w.body.push_back('\n');
}

Response noContent() {
  Response w;
  w.status = 204;
  return w;
}

namespace {

// The body starts with "error" and "code", then the extra numbers. A null `detail` leaves out the
// field group; within it min, max and value appear only when set, so a client can tell a missing
// bound from a bound of 0.
void writeErrorWith(Response& w, int status, ErrCode code, std::string_view message,
                    std::initializer_list<std::pair<std::string_view, int64_t>> extra,
                    const core::Invalid* detail) {
  common::JsonWriter j;
  j.BeginObject();
  j.Key("error");
  j.String(message);
  j.Key("code");
  j.String(ErrCodeName(code));
  for (const auto& [key, value] : extra) {
    j.Key(key);
    j.Int(value);
  }
  if (detail != nullptr) {
    j.Key("field");
    j.String(detail->field);
    j.Key("reason");
    j.String(detail->reason);
    if (detail->min) {
      j.Key("min");
      j.Int(*detail->min);
    }
    if (detail->max) {
      j.Key("max");
      j.Int(*detail->max);
    }
    if (!detail->value.empty()) {
      j.Key("value");
      j.String(detail->value);
    }
  }
  j.EndObject();
  writeJSONRaw(w, status, j.Take());
}

}  // namespace

void writeError(Response& w, int status, ErrCode code, std::string_view message,
                std::initializer_list<std::pair<std::string_view, int64_t>> extra) {
  writeErrorWith(w, status, code, message, extra, nullptr);
}

Response validationResponse(const core::Error& err) {
  Response w;
  writeErrorWith(w, 400, ErrCode::kValidation, err.Text(), {}, err.Detail());
  return w;
}

// `detail` is this function's own copy; passing its address is fine because the body is complete
// before the call returns.
Response validationResponse(core::Invalid detail, std::string_view message) {
  Response w;
  writeErrorWith(w, 400, ErrCode::kValidation, message, {}, &detail);
  return w;
}

// Derives the code from the status for 400, 404 and 409. Any other status is reported as internal,
// so a 401 or 503 needs the overload that takes a code.
void writeError(Response& w, int status, std::string_view message) {
  ErrCode code = ErrCode::kInternal;
  if (status == 400) code = ErrCode::kValidation;
  if (status == 404) code = ErrCode::kNotFound;
  if (status == 409) code = ErrCode::kConflict;
  writeError(w, status, code, message);
}

Response errorResponse(int status, std::string_view message) {
  Response w;
  writeError(w, status, message);
  return w;
}

Response errorResponse(int status, ErrCode code, std::string_view message,
                       std::initializer_list<std::pair<std::string_view, int64_t>> extra) {
  Response w;
  writeError(w, status, code, message, extra);
  return w;
}

// The first row whose kind matches sets status and code, and the error's own text goes to the
// client. A kind without a row is logged in full and answered with a fixed 500 message, which
// keeps internal details out of the response. Field details are passed on for validation errors
// alone.
void mapError(Response& w, const core::Error& err) {
  using core::ErrKind;
  struct Mapping {
    ErrKind kind;
    int status;
    ErrCode code;
  };
  static constexpr Mapping kMap[] = {
      {ErrKind::kNotFound, 404, ErrCode::kNotFound},
      {ErrKind::kValidation, 400, ErrCode::kValidation},
      {ErrKind::kInvalidCredentials, 401, ErrCode::kInvalidCredentials},
      {ErrKind::kTooManyAttempts, 429, ErrCode::kTooManyAttempts},
      {ErrKind::kMihomoNotRunning, 503, ErrCode::kCoreNotRunning},
      {ErrKind::kConflict, 409, ErrCode::kConflict},
  };
  for (const auto& m : kMap) {
    if (err.Is(m.kind)) {
      writeErrorWith(w, m.status, m.code, err.Text(), {},
                     m.kind == ErrKind::kValidation ? err.Detail() : nullptr);
      return;
    }
  }
  common::Logf("server: internal error: {}", err.Text());
  writeError(w, 500, ErrCode::kInternal, "internal server error");
}

Response mapErrorResponse(const core::Error& err) {
  Response w;
  mapError(w, err);
  return w;
}

int64_t countEnabledPorts(const std::vector<model::Port>& ports) {
  return std::count_if(ports.begin(), ports.end(), [](const model::Port& p) { return p.Enabled; });
}

// Only a rise in the number of ports can fail. With room for 100, going from 99 to 100 passes and
// 100 to 101 is a conflict, but 120 to 110 passes though still above the limit, so an overfull
// setup can be reduced step by step. env.listenerBudget, when set, replaces the process's own
// figure.
core::Result<void> checkListenerBudget(const Env& env, int64_t before, int64_t after) {
  const common::ListenerBudget b =
      env.listenerBudget ? env.listenerBudget() : common::CurrentListenerBudget();
  if (after <= before || after <= b.listeners) return {};
  return core::Fail(core::ConflictErrorf(
      "không đủ giới hạn file mở của dịch vụ cho {} cổng bật: tối đa {} cổng (giới hạn {}, giữ lại "
      "{} cho panel, cơ sở dữ liệu và kết nối); hãy tăng LimitNOFILE của dịch vụ hoặc tắt bớt cổng",
      after, b.listeners, b.limit, b.reserve));
}

// An action on a request that carries no user is put down to "system".
std::string actor(const Request& r) { return r.user.empty() ? "system" : r.user; }

void audit(const Env& env, const Request& r, std::string action, std::string detail) {
  auditAs(env, actor(r), std::move(action), std::move(detail));
}

// Takes the name explicitly, for entries where r.user is not the one to record. The result of the
// append is dropped, so a failed audit write does not fail the action it describes.
void auditAs(const Env& env, std::string who, std::string action, std::string detail) {
  model::AuditEntry e;
  e.TS = common::FormatRFC3339(env.clock->Now());
  e.Actor = std::move(who);
  e.Action = std::move(action);
  e.Detail = std::move(detail);
  (void)env.deps.Store->AppendAudit(e);
}

namespace {
struct GoneUpstream {
  std::string ID;
  std::string Name;
  static constexpr auto kFields =
      std::make_tuple(common::F("id", &GoneUpstream::ID), common::F("name", &GoneUpstream::Name));
};

// A setting that cannot be read counts as an empty list, so callers have no error to handle.
std::vector<GoneUpstream> readGoneUpstreams(const Env& env) {
  auto v = store::ReadJSONSetting(*env.deps.Store, store::kSettingDeletedUpstreams,
                                  std::vector<GoneUpstream>{});
  return v ? std::move(*v) : std::vector<GoneUpstream>{};
}
}  // namespace

// Keeps the list ordered from oldest to newest with one entry per id. Erasing the id first means
// that an upstream recorded again takes its new name and moves to the end.
core::Result<void> rememberGoneUpstream(const Env& env, const std::string& id,
                                        const std::string& name) {
  auto list = readGoneUpstreams(env);
  std::erase_if(list, [&](const GoneUpstream& g) { return g.ID == id; });
  list.push_back({id, name});
  // Drops from the front, the oldest entries, until the cap is met: one over the cap removes one.
  if (list.size() > kGoneUpstreamsKept) list.erase(list.begin(), list.end() - kGoneUpstreamsKept);
  return env.deps.Store->SetSetting(store::kSettingDeletedUpstreams, common::ToJSON(list));
}

std::map<std::string, std::string> goneUpstreamNames(const Env& env) {
  std::map<std::string, std::string> out;
  for (auto& g : readGoneUpstreams(env)) out[g.ID] = std::move(g.Name);
  return out;
}

// Accepts a list split by blanks, line breaks, commas or semicolons, in any mix and number. Pieces
// that do not parse are skipped without a report, so the result may be shorter than the input and
// an empty result does not mean empty text.
std::vector<common::IPNet> parseCIDRList(std::string_view text) {
  std::vector<common::IPNet> out;
  size_t i = 0;
  auto isSep = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';';
  };
  while (i < text.size()) {
    while (i < text.size() && isSep(text[i])) i++;
    size_t start = i;
    while (i < text.size() && !isSep(text[i])) i++;
    std::string piece(common::TrimSpace(text.substr(start, i - start)));
    // Separators at the end of the text leave one last empty piece.
    if (piece.empty()) continue;
    // A bare address stands for itself alone, so it gets the full prefix length of its family.
    // Text that is no address is left as it is for ParseCIDR to judge.
    if (piece.find('/') == std::string::npos) {
      auto ip = common::ParseIP(piece);
      if (ip) piece += ip->Is4() ? "/32" : "/128";
    }
    if (auto net = common::ParseCIDR(piece)) out.push_back(*net);
  }
  return out;
}

bool cidrListContains(const std::vector<common::IPNet>& nets, const common::IPAddr& ip) {
  for (const auto& n : nets) {
    if (n.Contains(ip)) return true;
  }
  return false;
}

// Falls back to the whole remote_addr when it does not split into host and port.
std::string remoteHost(const Request& r) {
  auto hp = common::SplitHostPort(r.remote_addr);
  return hp ? hp->host : r.remote_addr;
}

std::optional<common::IPAddr> remoteIP(const Request& r) { return common::ParseIP(remoteHost(r)); }

// Uses the parsed address's own text, so different spellings of one address give the same name.
// When no address can be read, remote_addr stands in whole, including a port if it has one.
std::string loginClient(const Request& r, const std::vector<common::IPNet>& trusted) {
  auto ip = clientIP(r, trusted);
  return ip ? ip->String() : r.remote_addr;
}

// The headers count only when the peer is loopback or in `trusted`; from anyone else they are just
// text the client chose, and the peer itself is returned. X-Real-IP goes first, then the leftmost
// entry of X-Forwarded-For, so "a, b, c" yields a. A header that does not parse falls through to
// the next, and in the end to the peer.
std::optional<common::IPAddr> clientIP(const Request& r,
                                       const std::vector<common::IPNet>& trusted) {
  auto peer = remoteIP(r);
  if (!peer) return std::nullopt;
  if (!peer->IsLoopback() && !cidrListContains(trusted, *peer)) return peer;
  if (const auto* xr = r.Header("X-Real-IP")) {
    if (auto ip = common::ParseIP(common::TrimSpace(*xr))) return ip;
  }
  if (const auto* xff = r.Header("X-Forwarded-For")) {
    std::string_view v = *xff;
    auto first = common::TrimSpace(v.substr(0, v.find(',')));
    if (auto ip = common::ParseIP(first)) return ip;
  }
  return peer;
}

// True when the panel can be reached from other machines. An empty host, as in ":8080", listens on
// all interfaces and so counts as remote.
bool isRemoteAccess(std::string_view listen_addr) {
  std::string host(listen_addr);
  if (auto hp = common::SplitHostPort(listen_addr)) host = hp->host;
  if (host.empty() || host == "::" || host == "[::]" || host == "0.0.0.0") return true;
  if (host == "::1" || host == "[::1]" || host == "127.0.0.1" || host == "localhost") return false;
  // Brackets remain when an IPv6 address was given without a port, and have to go before ParseIP.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto ip = common::ParseIP(host);
  // A host name other than "localhost" is not resolved and counts as remote.
  return !ip || !ip->IsLoopback();
}

core::Result<std::string> randomToken(size_t n) { return common::RandomHex(n); }

// Trimming also removes the carriage return of CRLF text. Positions in the result are not line
// numbers, because blank lines are gone.
std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : common::Split(text, '\n')) {
    auto t = common::TrimSpace(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string joinInts(const std::vector<int64_t>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ", ";
    out += std::to_string(v[i]);
  }
  return out;
}

// Tries the configured host, then the request's Host header without its port, then a placeholder
// for the reader to fill in.
std::string panelHost(const Env& env, const Request& r) {
  std::string ch(common::TrimSpace(env.deps.Cfg.ConnectHost));
  if (!ch.empty()) {
    auto ip = common::ParseIP(ch);
    // An unspecified address is one to listen on, not to connect to, so it is passed over. A host
    // name does not parse as an address and is used as given.
    if (!ip || !ip->IsUnspecified()) return ch;
  }
  if (const auto* host = r.Header("Host")) {
    std::string h = *host;
    // A Host without a port does not split and is kept whole.
    if (auto hp = common::SplitHostPort(h)) h = hp->host;
    if (!h.empty()) return h;
  }
  return "your-server-ip";
}

}  // namespace server
