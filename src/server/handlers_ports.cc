// Proxy ports: list with live status, create/update/delete, bulk creation and
// the connection document (the only answer that carries a port password).
#include <algorithm>
#include <cctype>
#include <set>

#include "common/json_read.h"
#include "common/text.h"
#include "config/config.h"
#include "model/pattern.h"
#include "server/entity.h"
#include "server/jobs.h"
#include "server/util.h"
#include "store/settings.h"

namespace server {

namespace {

// Inclusive: a request for 1000 ports passes the bulk handler's check, one for 1001 is refused. It
// is int64_t like BulkPortReq::Count, so the two compare without a cast.
constexpr int64_t kMaxBulkPorts = 1000;
// Counts the backups only; the port's own upstream comes on top, so a port can name up to nine
// upstreams.
constexpr size_t kMaxBackupUpstreams = 8;

// A plan is stored with its defaults spelled out; one that limits nothing
// is no plan.
void normalizePlan(model::Port& p) {
  // Works on the port in place, and a port without a plan passes through untouched. Callers
  // validate the plan first, so what is rewritten here has already been accepted.
  if (!p.Plan) return;
  if (p.Plan->Empty()) {
    p.Plan.reset();
    // Return now: after the reset there is no plan left to dereference below.
    return;
  }
  p.Plan = p.Plan->Normalized();
}

// 200 with JSON encoded already.
Response okRaw(std::string json) {
  Response w;
  writeJSONRaw(w, 200, std::move(json));
  return w;
}

// The store would refuse a duplicate number with a bare uniqueness error;
// answering it as a conflict tells the operator what is wrong. One indexed
// look-up: a save must not read every port.
std::optional<Response> numberTaken(contracts::Store& st, const model::Port& p) {
  // A range of one number, so the answer is the port holding exactly that number. The outer result
  // tells whether the look-up worked, the inner value whether a holder exists; both have to be
  // tested.
  auto holder = st.FirstPortInRange(p.PortNumber, p.PortNumber);
  if (!holder) return mapErrorResponse(holder.error());
  // A holder with the same ID is the port being saved, which may keep its number. A new port
  // arrives with an empty ID, so a stored port on that number is a conflict.
  if (*holder && (*holder)->ID != p.ID) {
    return errorResponse(409, ErrCode::kPortExists,
                         "port " + std::to_string(p.PortNumber) + " already exists",
                         {{"port", p.PortNumber}});
  }
  return std::nullopt;
}

// Saving `p`, which was stored switched on when `was_enabled`: does it take
// one more listener than the service can open?
core::Result<void> budgetAllows(const Env& env, const model::Port& p, bool was_enabled) {
  auto before = env.deps.Store->CountEnabledPorts();
  if (!before) return core::Fail(before.error());
  // The count still includes the port's stored state, so that is taken off and the new state
  // added. With 40 enabled, a new enabled port gives 41, saving one that stays on gives 40, and
  // switching one off gives 39.
  const int64_t after = *before + (p.Enabled ? 1 : 0) - (was_enabled ? 1 : 0);
  return checkListenerBudget(env, *before, after);
}

// A port as listed: the record, its live figures, why its listener could
// not be opened (empty when it listens, or is not the front end's to open)
// and why the core cannot carry it (an upstream or profile it names is gone;
// empty when both exist), with the name its upstream had when that was
// deleted under it, and the bytes it carried by route class.
struct PortListItem : model::Port {
  // Keyed by port ID in the front end's error map; a port with no entry there is listed with an
  // empty string.
  std::string ListenError;
  std::string ConfigError;
  // Filled only when UpstreamID no longer names a stored upstream but the record of deleted names
  // still knows it. Otherwise it stays empty.
  std::string UpstreamName;
  // The upstream that carries the port now: its own, or a backup while the
  // ones before it fail their health checks.
  std::string ActiveUpstreamID;
  model::PortTotals Totals;
  // Unset when the plan service has no state for this port or is not running at all.
  std::optional<model::PlanState> Usage;

  // The base fields come first, so a row has everything a plain port has plus the live figures. A
  // new member has to be added to this tuple to reach the JSON.
  static constexpr auto kFields = std::tuple_cat(
      model::Port::kFields,
      std::make_tuple(common::F("listenError", &PortListItem::ListenError),
                      common::F("configError", &PortListItem::ConfigError),
                      common::FOmit("upstreamName", &PortListItem::UpstreamName),
                      common::F("activeUpstreamId", &PortListItem::ActiveUpstreamID),
                      common::F("totals", &PortListItem::Totals),
                      common::FOmit("usage", &PortListItem::Usage)));
};

// A page of the list: ports [offset, offset+limit) of those the text
// matches. Without any of the three the answer is the whole list, as a bare
// array, as it always was.
struct PortPage {
  // Chooses the shape of the answer: an object with items, total, offset and limit when true, a
  // bare array when false.
  bool paged = false;
  int64_t offset = 0;
  // Unset means up to the end of the list. A limit of 0 is valid and gives an empty page that
  // still reports the total, which makes it a cheap way to count matches.
  std::optional<int64_t> limit;
  std::string q;  // lower case
};

std::optional<int64_t> nonNegative(const std::string& text) {
  // Nine digits at most, so the largest value is 999999999: the sum cannot overflow, and adding an
  // offset to a limit later cannot either. Signs, blanks and decimals fail the digit check below,
  // so "-1" and "+5" are both refused.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

core::Result<PortPage> readPortPage(const Request& r) {
  PortPage page;
  const std::string offset = r.Query("offset"), limit = r.Query("limit");
  // Lower-cased once here because containsLower folds only the text it searches in. A search of
  // nothing but spaces becomes empty and counts as not given.
  page.q = common::ToLower(common::TrimSpace(r.Query("q")));
  // An empty parameter is treated like an absent one; only text that is present and not a plain
  // number is an error.
  if (!offset.empty()) {
    auto v = nonNegative(offset);
    if (!v) {
      return core::Fail(core::InvalidErrorf({"offset", "out_of_range", 0, std::nullopt},
                                            "offset must be a whole number from 0"));
    }
    page.offset = *v;
  }
  if (!limit.empty()) {
    auto v = nonNegative(limit);
    if (!v) {
      return core::Fail(core::InvalidErrorf({"limit", "out_of_range", 0, std::nullopt},
                                            "limit must be a whole number from 0"));
    }
    page.limit = *v;
  }
  // Sending offset=0 is enough to get the paged shape, since the test is on the parameter's text
  // and not on its value.
  page.paged = !offset.empty() || !limit.empty() || !page.q.empty();
  return page;
}

// Plain substring search that ignores the case of `hay`; `needle_lower` has to be lower case
// already. Looking for "eu" in "My-EU-1" succeeds at i = 3. An empty needle matches everything, an
// empty hay matches only an empty needle.
bool containsLower(std::string_view hay, std::string_view needle_lower) {
  if (needle_lower.size() > hay.size()) return false;
  // Written as a sum because the sizes are unsigned; the early return above covers a needle longer
  // than the text.
  for (size_t i = 0; i + needle_lower.size() <= hay.size(); i++) {
    size_t k = 0;
    while (k < needle_lower.size() &&
           std::tolower(static_cast<unsigned char>(hay[i + k])) == needle_lower[k]) {
      k++;
    }
    if (k == needle_lower.size()) return true;
  }
  return false;
}

Response handlePortList(const Env& env, Request& r) {
  auto page = readPortPage(r);
  if (!page) return mapErrorResponse(page.error());
  auto stored = env.deps.Store->ListPorts();
  if (!stored) return mapErrorResponse(stored.error());
  auto upstreams = env.deps.Store->ListUpstreams();
  if (!upstreams) return mapErrorResponse(upstreams.error());
  auto profiles = env.deps.Store->ListProfiles();
  if (!profiles) return mapErrorResponse(profiles.error());
  // Both maps serve twice: their names feed the text search, and their keys tell whether the
  // upstream or profile a port refers to still exists.
  std::map<std::string, std::string> upstream_names, profile_names;
  for (const auto& u : *upstreams) upstream_names[u.ID] = u.Name;
  for (const auto& pr : *profiles) profile_names[pr.ID] = pr.Name;
  const auto gone_names = goneUpstreamNames(env);

  // Narrow and cut before any live figure is looked up: a page costs what
  // its rows cost, not what the whole list does.
  if (!page->q.empty()) {
    // Returns a view into the map's own string, so nothing is copied per port. An unknown ID gives
    // an empty view, which cannot match because q is not empty here.
    auto named = [](const std::map<std::string, std::string>& m, const std::string& id) {
      auto it = m.find(id);
      return it == m.end() ? std::string_view() : std::string_view(it->second);
    };
    std::erase_if(*stored, [&](const model::Port& p) {
      const std::string_view q = page->q;
      std::string_view up = named(upstream_names, p.UpstreamID);
      // A port whose upstream was deleted can still be found by the name that upstream had.
      if (up.empty()) up = named(gone_names, p.UpstreamID);
      // The number is matched as text, so "80" finds 80, 8080 and 1801. One matching field is
      // enough to keep the port.
      return !(containsLower(std::to_string(p.PortNumber), q) || containsLower(p.Username, q) ||
               containsLower(p.Group, q) || containsLower(up, q) ||
               containsLower(named(profile_names, p.ProfileID), q));
    });
  }
  // Counted after the search, so the reported total is the number of matches and not of stored
  // ports.
  const int64_t total = static_cast<int64_t>(stored->size());
  // Clamping keeps the range valid when the offset lies past the end: with 30 matches and offset
  // 50, first and last are both 30, and the page is empty instead of an error.
  const int64_t first = std::min(page->offset, total);
  const int64_t last = page->limit ? std::min(total, first + *page->limit) : total;

  // Read once before the loop, so all rows of an answer come from the same reading.
  const model::LiveStats live = env.deps.Mihomo->Live();
  const std::map<std::string, model::PortTotals> totals = env.deps.Mihomo->PortTotals();
  std::map<std::string, std::string> listen_errors;
  // The front end is optional. Without it the map stays empty and no row reports a listen error.
  if (env.deps.Inbound) listen_errors = env.deps.Inbound->ListenErrors();
  std::map<std::string, model::PlanState> plans;
  if (env.deps.Plans) plans = env.deps.Plans->States();
  // Maps a port's ID to the upstream carrying it. If the setting cannot be read the map is empty
  // and each port shows its own upstream, so the list is still served.
  const auto carriers = store::ReadJSONSetting(*env.deps.Store, store::kSettingFailoverActive,
                                               std::map<std::string, std::string>{})
                            .value_or(std::map<std::string, std::string>{});

  // Each row is written as soon as it is made: at ten thousand ports a list
  // of rows, and an answer that grows by doubling, cost more than the rows.
  common::JsonWriter j;
  // An estimate of 1200 bytes a row plus room for the wrapper; 100 rows reserve 120128 bytes.
  j.Reserve(static_cast<size_t>(last - first) * 1200 + 128);
  if (page->paged) {
    j.BeginObject();
    j.Key("items");
  }
  j.BeginArray();
  // One item is reused for all rows, so whatever the previous row set has to be cleared or
  // assigned again in the loop. A new field in PortListItem needs the same, or it leaks into the
  // next row.
  PortListItem p;
  for (int64_t i = first; i < last; i++) {
    // Assigns only the Port part and moves it out of `stored`. That element is not read again;
    // from here on the row lives in p.
    static_cast<model::Port&>(p) = std::move((*stored)[static_cast<size_t>(i)]);
    p.ListenError.clear();
    p.UpstreamName.clear();
    p.Totals = {};
    p.Usage.reset();
    // Cleared before the row is written, because the port read from the store may hold a password
    // and this answer must not carry one.
    p.Password.clear();
    p.ActiveUpstreamID = p.UpstreamID;
    // The recorded carrier counts only while it is still among the port's backups. An entry left
    // from before the backups were edited is ignored, and the port's own upstream is shown.
    if (auto c = carriers.find(p.ID); c != carriers.end() &&
        std::find(p.BackupUpstreamIDs.begin(), p.BackupUpstreamIDs.end(), c->second) !=
            p.BackupUpstreamIDs.end()) {
      p.ActiveUpstreamID = c->second;
    }
    if (auto e = listen_errors.find(p.ID); e != listen_errors.end()) p.ListenError = e->second;
    // Judged against the IDs loaded above, so no store call is made per row. It has to come before
    // the status, which depends on it.
    p.ConfigError = model::PortBrokenReason(
        p, [&](const std::string& id) { return upstream_names.contains(id); },
        [&](const std::string& id) { return profile_names.contains(id); });
    if (!upstream_names.contains(p.UpstreamID)) {
      if (auto g = gone_names.find(p.UpstreamID); g != gone_names.end()) p.UpstreamName = g->second;
    }
    if (auto u = plans.find(p.ID); u != plans.end()) p.Usage = u->second;
    // Zeroed first, so only the active branch below reports a rate or a connection count, and
    // figures that came with the stored record are not shown as live.
    p.UpBps = p.DownBps = p.Connections = 0;
    // Totals and live figures are keyed by this identity, which is made from the port number,
    // while listen errors, plans and carriers are keyed by the port's ID.
    const std::string identity = model::PortIdentity(p.PortNumber);
    if (auto t = totals.find(identity); t != totals.end()) p.Totals = t->second;
    // A port the core cannot carry serves nobody: it is down, whatever its switch says.
    if (!p.Enabled || !p.ConfigError.empty()) {
      p.Status = model::kPortDown;
    } else if (auto it = live.PerPort.find(identity); it != live.PerPort.end() && it->second.Active) {
      p.Status = model::kPortActive;
      p.UpBps = it->second.UpBps;
      p.DownBps = it->second.DownBps;
      p.Connections = it->second.Connections;
    } else {
      p.Status = model::kPortIdle;
    }
    common::WriteJSONValue(j, p);
  }
  j.EndArray();
  if (!page->paged) return okRaw(j.Take());
  j.Key("total");
  j.Int(total);
  j.Key("offset");
  // The offset as asked for, not the clamped one: offset 50 on 30 matches is answered with 50 and
  // no items.
  j.Int(page->offset);
  j.Key("limit");
  if (page->limit) {
    j.Int(*page->limit);
  } else {
    j.Null();
  }
  j.EndObject();
  return okRaw(j.Take());
}

// Backups must name existing upstreams other than the primary, each once.
core::Result<void> validateBackups(contracts::Store& st, const model::Port& p) {
  // The common case returns before the upstream list is read.
  if (p.BackupUpstreamIDs.empty()) return {};
  if (p.BackupUpstreamIDs.size() > kMaxBackupUpstreams) {
    return core::Fail(core::InvalidErrorf(
        {"backupUpstreamIds", "too_many", std::nullopt, static_cast<int64_t>(kMaxBackupUpstreams)},
        "at most {} backup upstreams", kMaxBackupUpstreams));
  }
  auto ups = st.ListUpstreams();
  if (!ups) return core::Fail(ups.error());
  std::set<std::string> known, seen;
  for (const auto& u : *ups) known.insert(u.ID);
  for (const auto& id : p.BackupUpstreamIDs) {
    // Tested before existence, so naming the primary as a backup gets its own message even when
    // that upstream is itself gone.
    if (id == p.UpstreamID) {
      return core::Fail(core::InvalidErrorf({"backupUpstreamIds", "not_allowed"},
                                            "backup upstream {} is the port's own upstream",
                                            common::Quote(id)));
    }
    if (!known.contains(id)) {
      return core::Fail(core::InvalidErrorf({"backupUpstreamIds", "not_found"},
                                            "backup upstream {} does not exist", common::Quote(id)));
    }
    // insert reports false when the ID was already in the set, so the second mention is the one
    // refused.
    if (!seen.insert(id).second) {
      return core::Fail(core::InvalidErrorf({"backupUpstreamIds", "duplicate"},
                                            "backup upstream {} is listed twice", common::Quote(id)));
    }
  }
  return {};
}

// `was_enabled`: the port as stored before this save listened (false for a
// new one).
Response savePort(const Env& env, Request& r, model::Port& p, bool create, bool was_enabled) {
  // The checks that need only the port itself run first, then those that ask the store. Nothing is
  // written until all have passed, so a refused save leaves the stored port as it was.
  if (auto v = validatePort(env.reserved, p); !v) return mapErrorResponse(v.error());
  if (auto v = validateBackups(*env.deps.Store, p); !v) return mapErrorResponse(v.error());
  normalizePlan(p);
  // Comes before the budget check, so a taken number is answered as a conflict even when the
  // listener budget is used up as well.
  if (auto taken = numberTaken(*env.deps.Store, p)) return std::move(*taken);
  if (auto fits = budgetAllows(env, p, was_enabled); !fits) return mapErrorResponse(fits.error());
  auto saved = env.deps.Store->UpsertPort(p);
  if (!saved) return mapErrorResponse(saved.error());
  if (create) {
    // Uses the stored record, since a new port goes in with an empty ID and only `saved` has the
    // one it was given.
    audit(env, r, "port.create",
          "id=" + saved->ID + " port=" + std::to_string(saved->PortNumber));
  } else {
    audit(env, r, "port.update", "id=" + saved->ID);
  }
  // Started only after the store accepted the port, so the reload has the new state to read.
  asyncReloadAndReconcile(env);
  // The store hands back the full record; the password is blanked so that only the connection
  // document carries it.
  saved->Password.clear();
  return okRaw(common::ToJSON(*saved));
}

Response handlePortCreate(const Env& env, Request& r) {
  model::Port p;
  if (!common::DecodeJSON(r.body, p)) return errorResponse(400, ErrCode::kInvalidBody, "invalid request body");
  // An ID in the body is dropped, so a create request cannot overwrite an existing port by naming
  // it.
  p.ID.clear();
  if (p.Status.empty()) p.Status = model::kPortIdle;
  return savePort(env, r, p, true, false);
}

Response handlePortUpdate(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  auto p = env.deps.Store->GetPort(id);
  if (!p) return mapErrorResponse(p.error());
  // Both values are taken before the decode, which writes the body over this same record.
  const std::string stored_password = p->Password;
  const bool was_enabled = p->Enabled;
  if (!common::DecodeJSON(r.body, *p)) return errorResponse(400, ErrCode::kInvalidBody, "invalid request body");
  // Lists and save answers blank the password, so a client sending back what it read sends none;
  // empty therefore means unchanged. An update cannot remove a password this way.
  if (p->Password.empty()) p->Password = stored_password;
  // The path decides which port is saved, whatever ID the body gave.
  p->ID = id;
  return savePort(env, r, *p, false, was_enabled);
}

Response handlePortDelete(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  if (auto d = env.deps.Store->DeletePort(id); !d) return mapErrorResponse(d.error());
  audit(env, r, "port.delete", "id=" + id);
  asyncReloadAndReconcile(env);
  Response w;
  w.status = 204;
  return w;
}

// Starts the port's since-reset totals again (the other windows stay).
Response handlePortTotalsReset(const Env& env, Request& r) {
  // The totals are kept under the port-number identity, not the ID in the path, so the record is
  // loaded to get its number.
  auto p = env.deps.Store->GetPort(r.Param("id"));
  if (!p) return mapErrorResponse(p.error());
  env.deps.Mihomo->ResetPortTotals(model::PortIdentity(p->PortNumber));
  audit(env, r, "port.totals.reset", "id=" + p->ID);
  Response w;
  w.status = 204;
  return w;
}

// Starts the port's plan figure again from 0 (its period stays).
Response handlePortPlanReset(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  // Plan tracking is optional, and without it there is no figure to reset. The list copes with the
  // same absence by leaving usage out.
  if (!env.deps.Plans) return errorResponse(503, "port plans are not running");
  auto state = env.deps.Plans->Reset(id);
  if (!state) return mapErrorResponse(state.error());
  audit(env, r, "port.plan.reset", "id=" + id);
  return okRaw(common::ToJSON(*state));
}

Response handlePortConnection(const Env& env, Request& r) {
  auto p = env.deps.Store->GetPort(r.Param("id"));
  if (!p) return mapErrorResponse(p.error());
  const std::string host = panelHost(env, r);
  // Builds host:port, or host:port:username:password when the port asks for credentials, such as
  // proxy.example:8080:bob:pw.
  std::string conn = host + ":" + std::to_string(p->PortNumber);
  // A port switched to open or whitelist may still have credentials stored. They are left out of
  // the string, though the username is still reported in its own field.
  bool userpass = p->AuthMode == model::kAuthUserPass || p->AuthMode == model::kAuthWhitelistUserPass;
  if (userpass && !p->Username.empty() && !p->Password.empty()) {
    conn += ":" + p->Username + ":" + p->Password;
  }
  common::JsonWriter j;
  j.BeginObject();
  j.Key("connection");
  j.String(conn);
  j.Key("host");
  j.String(host);
  j.Key("portNumber");
  j.Int(p->PortNumber);
  j.Key("username");
  j.String(p->Username);
  j.Key("authMode");
  j.String(p->AuthMode);
  j.EndObject();
  return okRaw(j.Take());
}

struct BulkPortReq {
  // Zero defaults make a body without count or startPort fail the range checks in the handler.
  int64_t Count = 0;
  std::string UpstreamID;
  std::string ProfileID;
  int64_t StartPort = 0;
  std::string AuthMode;
  std::vector<std::string> BackupUpstreamIDs;
  std::optional<model::PortPlan> Plan;  // given to every port of the range
  static constexpr auto kFields = std::make_tuple(
      common::F("count", &BulkPortReq::Count), common::F("upstreamId", &BulkPortReq::UpstreamID),
      common::F("backupUpstreamIds", &BulkPortReq::BackupUpstreamIDs),
      common::F("profileId", &BulkPortReq::ProfileID),
      common::F("startPort", &BulkPortReq::StartPort),
      common::F("authMode", &BulkPortReq::AuthMode), common::FOmit("plan", &BulkPortReq::Plan));
};

Response handlePortBulk(const Env& env, Request& r) {
  BulkPortReq req;
  if (!common::DecodeJSON(r.body, req)) return errorResponse(400, ErrCode::kInvalidBody, "invalid request body");
  if (req.Count < 1) return validationResponse({"count", "out_of_range", 1, kMaxBulkPorts}, "count must be > 0");
  if (req.Count > kMaxBulkPorts) {
    return validationResponse({"count", "out_of_range", 1, kMaxBulkPorts},
                              "count exceeds the maximum of " + std::to_string(kMaxBulkPorts) +
                                  " ports per request");
  }
  if (req.StartPort < 1 || req.StartPort > 65535) {
    return validationResponse({"startPort", "out_of_range", 1, 65535}, "startPort must be between 1 and 65535");
  }
  // Both values are bounded by now, so the sum cannot overflow. With a count of 100 the highest
  // start is 65436, as 65436 + 100 - 1 = 65535; the error carries that bound.
  if (req.StartPort + req.Count - 1 > 65535) {
    return validationResponse({"startPort", "out_of_range", 1, 65535 - req.Count + 1},
                              "startPort + count would exceed the maximum port number 65535");
  }
  // The plan is checked once here, before it is copied to each port of the range.
  if (req.Plan) {
    if (auto v = req.Plan->Validate(); !v) {
      return mapErrorResponse(core::ValidationErrorf("plan: {}", v.error().Text()));
    }
  }
  // The stored default is filled in before the mode is checked, so a default that needs
  // credentials is refused just like one named in the request.
  if (req.AuthMode.empty()) {
    auto def = store::ReadDefaultAuthMode(*env.deps.Store);
    if (!def) return mapErrorResponse(def.error());
    req.AuthMode = std::move(*def);
  }
  if (req.AuthMode == model::kAuthUserPass || req.AuthMode == model::kAuthWhitelistUserPass) {
    return validationResponse({"authMode", "not_allowed"},
                              "bulk ports cannot use userpass auth (no credentials); use whitelist or open");
  }
  {
    // A throwaway port with just the two fields validateBackups reads. All ports of the range
    // share them, so one check covers the batch.
    model::Port shape;
    shape.UpstreamID = req.UpstreamID;
    shape.BackupUpstreamIDs = req.BackupUpstreamIDs;
    if (auto v = validateBackups(*env.deps.Store, shape); !v) return mapErrorResponse(v.error());
  }
  const int64_t last = req.StartPort + req.Count - 1;
  // One look-up for the whole range; a single port already there refuses the request, and its
  // number is given in the answer.
  auto taken = env.deps.Store->FirstPortInRange(req.StartPort, last);
  if (!taken) return mapErrorResponse(taken.error());
  if (*taken) {
    const int64_t lowest = (*taken)->PortNumber;
    return errorResponse(409, ErrCode::kPortExists, "port " + std::to_string(lowest) + " already exists",
                         {{"port", lowest}});
  }
  auto enabled = env.deps.Store->CountEnabledPorts();
  if (!enabled) return mapErrorResponse(enabled.error());
  // Every port of the batch is created switched on, so the budget has to hold the full count: 40
  // enabled and 100 requested are checked as 140.
  if (auto fits = checkListenerBudget(env, *enabled, *enabled + req.Count); !fits) {
    return mapErrorResponse(fits.error());
  }

  std::vector<model::Port> batch;
  for (int64_t n = req.StartPort; n <= last; n++) {
    model::Port p;
    p.PortNumber = n;
    p.UpstreamID = req.UpstreamID;
    p.BackupUpstreamIDs = req.BackupUpstreamIDs;
    p.ProfileID = req.ProfileID;
    p.AuthMode = req.AuthMode;
    p.Enabled = true;
    p.Status = model::kPortIdle;
    p.Plan = req.Plan;
    // Each port owns its copy of the plan. A plan that limits nothing is dropped here, so those
    // ports are stored without one.
    normalizePlan(p);
    batch.push_back(std::move(p));
  }
  // All or nothing: a failure (or a kill) half-way must not leave part of the
  // range behind, which a retry would then refuse as already existing.
  auto saved = env.deps.Store->UpsertPorts(batch);
  if (!saved) return mapErrorResponse(saved.error());
  std::vector<model::Port> created = std::move(*saved);
  audit(env, r, "port.bulk",
        "count=" + std::to_string(created.size()) + " start=" + std::to_string(req.StartPort));
  asyncReloadAndReconcile(env);
  return okRaw(common::ToJSON(created));
}

}  // namespace

// Checks what can be judged from the port and the reserved numbers alone, without the store;
// backups, a taken number and the listener budget are checked in savePort. The first rule broken
// is the one reported.
core::Result<void> validatePort(const std::map<int, std::string>& reserved, const model::Port& p) {
  if (p.PortNumber < 1 || p.PortNumber > 65535) {
    return core::Fail(core::InvalidErrorf({"portNumber", "out_of_range", 1, 65535},
                                          "port number must be between 1 and 65535"));
  }
  // The range check above has to come first: it guarantees that the 64-bit number survives the
  // cast to int.
  if (auto it = reserved.find(static_cast<int>(p.PortNumber)); it != reserved.end()) {
    return core::Fail(core::InvalidErrorf(
        {"portNumber", "reserved", std::nullopt, std::nullopt, std::string(config::ReservedPortUse(it->second))},
        "port {} is reserved ({}) and cannot be used for a proxy", p.PortNumber, it->second));
  }
  // The empty mode is accepted as well as the four named ones, so a port may be saved without
  // choosing.
  static constexpr std::string_view kModes[] = {"", "open", "userpass", "whitelist",
                                                "whitelist_userpass"};
  if (std::find(std::begin(kModes), std::end(kModes), p.AuthMode) == std::end(kModes)) {
    return core::Fail(
        core::InvalidErrorf({"authMode", "invalid_choice"}, "unknown auth mode {}", common::Quote(p.AuthMode)));
  }
  // Applies in every mode, so credentials stored on an open port have to pass too.
  if (auto why = model::ProxyTextRefusal("", p.Username, p.Password)) {
    return core::Fail(core::InvalidErrorf(*why->Detail(), "{}", why->Text()));
  }
  if (p.Plan) {
    if (auto v = p.Plan->Validate(); !v) {
      return core::Fail(core::ValidationErrorf("plan: {}", v.error().Text()));
    }
  }
  // Only the two modes that ask for a login need credentials; the others may leave both empty.
  if (p.AuthMode == model::kAuthUserPass || p.AuthMode == model::kAuthWhitelistUserPass) {
    if (p.Username.empty() || p.Password.empty()) {
      // When both are empty the error names the username field; the password is named only once a
      // username is there.
      return core::Fail(core::InvalidErrorf({p.Username.empty() ? "username" : "password", "required"},
                                            "userpass ports require a non-empty username and password"));
    }
    // The connection string separates its parts with ':', so one inside a username or password
    // would make it impossible to split back.
    if (p.Username.find(':') != std::string::npos || p.Password.find(':') != std::string::npos) {
      return core::Fail(core::InvalidErrorf(
          {p.Username.find(':') != std::string::npos ? "username" : "password", "invalid_characters"},
          "username and password must not contain ':'"));
    }
  }
  return {};
}

void registerPortRoutes(Api& api) {
  const Exec P = Exec::kPool;
  api.Handle("GET", "/api/ports", P, handlePortList);
  api.Handle("POST", "/api/ports", P, handlePortCreate);
  api.Handle("GET", "/api/ports/{id}/connection", P, handlePortConnection);
  api.Handle("PUT", "/api/ports/{id}", P, handlePortUpdate);
  api.Handle("DELETE", "/api/ports/{id}", P, handlePortDelete);
  // "bulk" sits where other routes have {id}, but no POST is registered on /api/ports/{id} itself,
  // so the two do not compete.
  api.Handle("POST", "/api/ports/bulk", P, handlePortBulk);
  api.Handle("POST", "/api/ports/{id}/totals/reset", P, handlePortTotalsReset);
  api.Handle("POST", "/api/ports/{id}/plan/reset", P, handlePortPlanReset);
}

}  // namespace server
