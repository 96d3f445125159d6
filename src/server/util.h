// Helpers shared by every panel handler: the JSON answer and error mapping,
// the audit record, client-address logic and small text helpers. Pure or
// calling only the contracts in Env; any thread.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/net.h"
#include "core/error.h"
#include "model/model.h"
#include "server/deps.h"
#include "server/errcode.h"
#include "server/http.h"

namespace server {

// `json` is already-encoded JSON; a line end is appended.
void writeJSONRaw(Response& w, int status, std::string json);
template <class T>
void writeJSON(Response& w, int status, const T& v) {
  writeJSONRaw(w, status, common::ToJSON(v));
}
// 200 with `v` as JSON; 204 with no body.
template <class T>
Response ok(const T& v) {
  Response w;
  writeJSON(w, 200, v);
  return w;
}
Response noContent();
// Every error answer is {"error": text, "code": code} plus the extra integer
// keys given. Without a code the status names it: 400 validation, 404
// not_found, 409 conflict, anything else internal, so every other status
// passes its code.
void writeError(Response& w, int status, std::string_view message);
void writeError(Response& w, int status, ErrCode code, std::string_view message,
                std::initializer_list<std::pair<std::string_view, int64_t>> extra = {});
// The shared error kinds to 404/400/401/429/503 (a conflict to 409),
// anything else to a logged 500.
void mapError(Response& w, const core::Error& err);
Response errorResponse(int status, std::string_view message);
Response errorResponse(int status, ErrCode code, std::string_view message,
                       std::initializer_list<std::pair<std::string_view, int64_t>> extra = {});
Response mapErrorResponse(const core::Error& err);
// A refused value: 400, code "validation", the error's text as it is, and
// its detail (field, reason, min, max, value) when it carries one.
Response validationResponse(const core::Error& err);
// The same for a refusal found here: the text and its detail.
Response validationResponse(core::Invalid detail, std::string_view message);

// Ports that want a listener (the enabled ones).
int64_t countEnabledPorts(const std::vector<model::Port>& ports);
// Every path that creates or enables ports asks this before it saves: a
// change that raises the number of enabled ports from `before` to `after`
// past the listener budget (env.listenerBudget) is a conflict. A change that
// adds none passes even over the budget, so the operator can still edit and
// disable ports on a service that started with more than it could open.
core::Result<void> checkListenerBudget(const Env& env, int64_t before, int64_t after);

std::string actor(const Request& r);
// Appends an audit entry; failures are ignored by design.
void audit(const Env& env, const Request& r, std::string action, std::string detail);
// The same for a request that has no session yet (a login): `who` is the actor.
void auditAs(const Env& env, std::string who, std::string action, std::string detail);

// Names of upstreams deleted while ports still used them (by id), kept
// for those ports' rows; the most recent kGoneUpstreamsKept only.
inline constexpr size_t kGoneUpstreamsKept = 200;
core::Result<void> rememberGoneUpstream(const Env& env, const std::string& id, const std::string& name);
std::map<std::string, std::string> goneUpstreamNames(const Env& env);

// Addresses and networks.
std::vector<common::IPNet> parseCIDRList(std::string_view text);
bool cidrListContains(const std::vector<common::IPNet>& nets, const common::IPAddr& ip);
std::optional<common::IPAddr> remoteIP(const Request& r);
std::optional<common::IPAddr> clientIP(const Request& r, const std::vector<common::IPNet>& trusted);
// The host part of the peer address (the whole text when it does not split).
std::string remoteHost(const Request& r);
// The client a login comes from as the login lane tells them apart: the
// client address (forwarding headers count from trusted proxies only), else
// the peer address as given.
std::string loginClient(const Request& r, const std::vector<common::IPNet>& trusted);
bool isRemoteAccess(std::string_view listen_addr);

core::Result<std::string> randomToken(size_t n);
std::vector<std::string> nonEmptyLines(std::string_view text);
std::string joinInts(const std::vector<int64_t>& v);
std::string panelHost(const Env& env, const Request& r);

}  // namespace server
