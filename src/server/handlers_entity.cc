// Upstreams, rule profiles, domain rules, whitelist entries and resource
// proxies: save first, audit, start the background apply, answer.
#include <algorithm>

#include "common/json_read.h"
#include "common/net.h"
#include "common/text.h"
#include "model/pattern.h"
#include "server/entity.h"
#include "server/jobs.h"
#include "server/util.h"

namespace server {

namespace {

const char* const kBadBody = "invalid request body";

// Reduces the decode result to yes or no; the parse error itself is dropped, and callers answer a
// 400 with kBadBody. The record is filled in place, so the update handlers pass one already loaded
// from the store.
template <class T>
bool decode(const Request& r, T& rec) {
  return common::DecodeJSON(r.body, rec).has_value();
}

// Takes the record by value and blanks the copy, so the password goes missing from the answer but
// not from the caller's record. Call it on what goes out, after the save; blanking before the save
// would store an empty password.
template <class T>
T withoutPassword(T rec) {
  rec.Password.clear();
  return rec;
}

// The list form of withoutPassword. The handlers move their list in, since nothing reads it after
// the answer is built.
template <class T>
std::vector<T> withoutPasswords(std::vector<T> list) {
  for (auto& rec : list) rec.Password.clear();
  return list;
}

// ---- upstreams ----

Response handleUpstreamList(const Env& env, Request&) {
  auto list = env.deps.Store->ListUpstreams();
  if (!list) return mapErrorResponse(list.error());
  return ok(withoutPasswords(std::move(*list)));
}

// The record sent back is the one the store returned, not the decoded one, so it and the audit
// line carry the ID the store saved it under.
Response handleUpstreamCreate(const Env& env, Request& r) {
  model::Upstream u;
  if (!decode(r, u)) return errorResponse(400, ErrCode::kInvalidBody, kBadBody);
  // The save is an upsert, so an ID taken from the body could land on an existing record. Cleared,
  // it leaves the choice of ID to the store.
  u.ID.clear();
  // Filled in before Validate and the save, so a new upstream sent without a status is stored as
  // unknown until a check says otherwise.
  if (u.Status.empty()) u.Status = model::kStatusUnknown;
  if (auto v = u.Validate(); !v) return validationResponse(v.error());
  auto saved = env.deps.Store->UpsertUpstream(u);
  if (!saved) return mapErrorResponse(saved.error());
  audit(env, r, "upstream.create", "id=" + saved->ID + " name=" + saved->Name);
  asyncReload(env);
  return ok(withoutPassword(*saved));
}

// The body is decoded onto the loaded record, not onto a blank one, so whatever decode leaves
// untouched keeps its stored value. All changes stay in this local copy until the upsert; a
// refused body or a failed check therefore leaves the stored record as it was.
Response handleUpstreamUpdate(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  auto u = env.deps.Store->GetUpstream(id);
  if (!u) return mapErrorResponse(u.error());
  // Copied before decode, which may overwrite the field in the loaded record.
  const std::string stored_password = u->Password;
  if (!decode(r, *u)) return errorResponse(400, ErrCode::kInvalidBody, kBadBody);
  // Answers carry a blank password, so a client that sends back what it read sends an empty one.
  // Empty therefore means "keep the stored password", and this route cannot be used to remove it.
  if (u->Password.empty()) u->Password = stored_password;
  // The ID in the path wins over one in the body; otherwise the upsert could write to a different
  // record than the one loaded.
  u->ID = id;
  if (auto v = u->Validate(); !v) return validationResponse(v.error());
  auto saved = env.deps.Store->UpsertUpstream(*u);
  if (!saved) return mapErrorResponse(saved.error());
  audit(env, r, "upstream.update", "id=" + id);
  asyncReload(env);
  return ok(withoutPassword(*saved));
}

// The ports that use the upstream go with the delete as the query says:
// ports=move&to=ID moves them to another upstream, ports=disable turns them
// off, and without it they stay, broken: the core leaves them out, their
// listeners close, and their rows name the upstream they lost.
Response handleUpstreamDelete(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  const std::string mode = r.Query("ports");
  const std::string to = r.Query("to");
  contracts::Store& st = *env.deps.Store;
  // Loaded for two reasons: an unknown ID is answered before anything is touched, and the name is
  // still needed for rememberGoneUpstream once the record is deleted.
  auto gone = st.GetUpstream(id);
  if (!gone) return mapErrorResponse(gone.error());
  if (!mode.empty() && mode != "move" && mode != "disable") {
    return validationResponse({"ports", "invalid_choice"}, R"(ports must be "move" or "disable")");
  }
  if (mode == "move") {
    // Moving ports onto the upstream being deleted would leave them pointing at nothing, so both
    // an absent target and the same ID are refused, each with its own code: "required" for an
    // empty one, "not_allowed" for the same ID.
    if (to.empty() || to == id) {
      return validationResponse({"to", to.empty() ? "required" : "not_allowed"}, "to must name another upstream");
    }
    auto target = st.GetUpstream(to);
    if (!target) {
      // Only a missing target is turned into an error on the "to" parameter, so that the caller
      // does not take it for the upstream in the path. Other store errors go through the usual
      // mapping.
      if (target.error().Is(core::ErrKind::kNotFound)) {
        return validationResponse({"to", "not_found"}, "upstream " + to + " does not exist");
      }
      return mapErrorResponse(target.error());
    }
  }
  // A port that lists it as a backup would silently lose a fallback: the
  // operator is told which ports, and confirms with backups=drop.
  const std::string backups = r.Query("backups");
  if (!backups.empty() && backups != "drop") {
    return validationResponse({"backups", "invalid_choice"}, R"(backups must be "drop")");
  }
  {
    // Runs in every mode, since moving or disabling the ports that use the upstream as their main
    // one says nothing about the ports that list it as a backup. Nothing has been changed yet, so
    // a refusal here leaves the store as it was.
    auto ports = st.ListPorts();
    if (!ports) return mapErrorResponse(ports.error());
    std::string numbers;
    int64_t count = 0;
    for (const auto& p : *ports) {
      if (std::find(p.BackupUpstreamIDs.begin(), p.BackupUpstreamIDs.end(), id) ==
          p.BackupUpstreamIDs.end()) {
        continue;
      }
      // Builds the list for the message: ports 8001 and 8002 give "8001, 8002", with no separator
      // before the first.
      numbers += (numbers.empty() ? "" : ", ") + std::to_string(p.PortNumber);
      count++;
    }
    // With backups=drop the count is ignored here and the lists are trimmed in the transaction
    // below. The 409 also carries the count as "ports", apart from the text.
    if (count > 0 && backups != "drop") {
      return errorResponse(409, ErrCode::kUpstreamIsBackup,
                           "upstream " + id + " is a backup of port " + numbers +
                               "; delete with backups=drop to remove it from their lists",
                           {{"ports", count}});
    }
  }
  int64_t affected = 0;
  // The port changes, the delete and the note about the lost upstream share one transaction, and
  // each failed step returns its error from the lambda. The ports are listed again here, so the
  // loop works on rows read within the transaction.
  auto tx = st.Transact([&]() -> core::Result<void> {
    auto ports = st.ListPorts();
    if (!ports) return core::Fail(ports.error());
    for (auto p : *ports) {
      // The erase runs first for each port, whichever upstream it uses. A port that had this one
      // only as a backup is saved with the shorter list and is done: it is not counted in
      // affected, because its main upstream stays.
      if (std::erase(p.BackupUpstreamIDs, id) > 0 && p.UpstreamID != id) {
        if (auto s = st.UpsertPort(p); !s) return core::Fail(s.error());
        continue;
      }
      if (p.UpstreamID != id) continue;
      // From here on the port has the deleted upstream as its main one. It is counted in every
      // mode, as the audit text and the choice of reload after the transaction depend on the
      // number.
      affected++;
      // Without a mode the port row is left pointing at the deleted ID; rememberGoneUpstream below
      // gets the upstream's name for such ports.
      if (mode.empty()) continue;
      if (mode == "move") {
        p.UpstreamID = to;
        std::erase(p.BackupUpstreamIDs, to);  // a port never backs itself up
      }
      if (mode == "disable") p.Enabled = false;
      if (auto s = st.UpsertPort(p); !s) return core::Fail(s.error());
    }
    // Deleted after the loop, so that with move or disable the ports have been saved in their new
    // state before the upstream goes.
    if (auto d = st.DeleteUpstream(id); !d) return d;
    // Needed only when ports were left behind: after move they have a new upstream, and with no
    // affected ports there is nobody to name the lost one to.
    if (mode.empty() && affected > 0) return rememberGoneUpstream(env, id, gone->Name);
    return {};
  });
  if (!tx) return mapErrorResponse(tx.error());
  // Deleting upstream a with three ports moved to b gives "id=a ports=3 moved to b"; with no
  // affected ports the detail is just "id=a".
  std::string detail = "id=" + id;
  if (affected > 0) {
    detail += " ports=" + std::to_string(affected) +
              (mode == "move" ? " moved to " + to : mode == "disable" ? " disabled" : " left without upstream");
  }
  audit(env, r, "upstream.delete", detail);
  // Ports it took along, or left broken, change their listeners too.
  if (affected > 0) {
    asyncReloadAndReconcile(env);
  } else {
    asyncReload(env);
  }
  return noContent();
}

// The import body: raw proxy lines, one per entry, under the JSON key "lines".
struct ImportReq {
  std::vector<std::string> Lines;
  static constexpr auto kFields = std::make_tuple(common::F("lines", &ImportReq::Lines));
};

// Works in two passes: the first parses and checks every line, the second stores what was kept.
// The answer lists the saved records, so its length can be smaller than the number of lines sent.
Response handleUpstreamImport(const Env& env, Request& r) {
  ImportReq req;
  if (!decode(r, req)) return errorResponse(400, ErrCode::kInvalidBody, kBadBody);
  // Every line is checked before any is stored: a line that parses but
  // carries a text no record may hold is refused with its number, not
  // skipped, so that it is not lost unnoticed.
  std::vector<model::Upstream> parsed;
  // Each line ends in one of three ways: one that does not parse is skipped, one with refused text
  // ends the whole request, and one that fails Validate is skipped. The text check has to come
  // before Validate, or a line with refused text that also fails there would be dropped without a
  // word.
  for (size_t i = 0; i < req.Lines.size(); i++) {
    auto u = model::ParseUpstreamLine(req.Lines[i]);
    if (!u) continue;
    if (auto why = model::ProxyTextRefusal(u->Host, u->Username, u->Password)) {
      core::Invalid detail = *why->Detail();
      // Lines are numbered from 1 for people: the entry at index 0 is reported as "1", both here
      // and in the message.
      detail.value = std::to_string(i + 1);  // the line, for the panel's wording
      return validationResponse(std::move(detail), fmt::format("line {}: {}", i + 1, why->Text()));
    }
    // A line the core could not use (an empty host, say) is skipped like
    // one that does not parse.
    if (!u->Validate()) continue;
    parsed.push_back(std::move(*u));
  }
  std::vector<model::Upstream> created;
  for (const auto& u : parsed) {
    auto saved = env.deps.Store->UpsertUpstream(u);
    if (!saved) return mapErrorResponse(saved.error());
    created.push_back(withoutPassword(*saved));
  }
  // Counts the records saved, not the lines received: five lines with two skipped are logged as
  // count=3.
  audit(env, r, "upstream.import", "count=" + std::to_string(created.size()));
  asyncReload(env);
  return ok(created);
}

// Probes a proxy through the core and records the outcome on `status` and
// `latency`; a failed probe is a result ("offline"), not an error.
void probe(const Env& env, const Request& r, const model::Upstream& u, std::string& status,
           std::optional<int64_t>& latency) {
  // The context sets no deadline of its own; the request's stop token is what can end a probe
  // early from this side.
  core::Context ctx{core::Context::Clock::time_point::max(), r.stop};
  auto ms = env.deps.Mihomo->CheckUpstream(ctx, u);
  if (!ms) {
    status = model::kStatusOffline;
    // Cleared so that a latency measured while the proxy was online does not stay next to an
    // offline status.
    latency.reset();
  } else {
    status = model::kStatusOnline;
    latency = *ms;
  }
}

// Answers 200 for an offline proxy too, since probe turns a failed check into a status. No reload
// is started, as only the time, status and latency of the record change.
Response handleUpstreamCheckLive(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  auto u = env.deps.Store->GetUpstream(id);
  if (!u) return mapErrorResponse(u.error());
  // Set before the probe, so the stored time is when the check began.
  u->LastCheckAt = common::FormatRFC3339(env.clock->Now());
  // The record is passed for reading while two of its own fields are passed for writing. That
  // works because probe writes them only after CheckUpstream has returned.
  probe(env, r, *u, u->Status, u->LatencyMs);
  auto saved = env.deps.Store->UpsertUpstream(*u);
  if (!saved) return mapErrorResponse(saved.error());
  audit(env, r, "upstream.check-live", "id=" + id);
  return ok(withoutPassword(*saved));
}

// ---- rule profiles ----

Response handleProfileList(const Env& env, Request&) {
  auto list = env.deps.Store->ListProfiles();
  if (!list) return mapErrorResponse(list.error());
  return ok(*list);
}

Response handleProfileCreate(const Env& env, Request& r) {
  model::RuleProfile p;
  if (!decode(r, p)) return errorResponse(400, ErrCode::kInvalidBody, kBadBody);
  // Cleared for the same reason as in the upstream create: the upsert must not hit an existing
  // profile through an ID from the body.
  p.ID.clear();
  if (auto v = p.Validate(); !v) return validationResponse(v.error());
  auto saved = env.deps.Store->UpsertProfile(p);
  if (!saved) return mapErrorResponse(saved.error());
  audit(env, r, "profile.create", "id=" + saved->ID + " name=" + saved->Name);
  asyncReload(env);
  return ok(*saved);
}

Response handleProfileUpdate(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  auto p = env.deps.Store->GetProfile(id);
  if (!p) return mapErrorResponse(p.error());
  if (!decode(r, *p)) return errorResponse(400, ErrCode::kInvalidBody, kBadBody);
  // Restored before the protected-profile test below, and before the save, so a body that names
  // another ID cannot redirect the write.
  p->ID = id;
  // The simple setup owns this profile; the only catch-all it allows is reject.
  if (id == kProtectedProfile && p->CatchAll != model::kActionReject) p->CatchAll.clear();
  if (auto v = p->Validate(); !v) return validationResponse(v.error());
  auto saved = env.deps.Store->UpsertProfile(*p);
  if (!saved) return mapErrorResponse(saved.error());
  audit(env, r, "profile.update", "id=" + id);
  asyncReload(env);
  return ok(*saved);
}

Response handleProfileDelete(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  // Tested before the store is read, so this profile is refused whether or not it has ports or
  // even exists yet.
  if (id == kProtectedProfile) {
    return errorResponse(409, ErrCode::kProfileManagedByBasic, "không thể xoá bộ luật Cơ bản — nó được quản lý ở trang Cơ bản");
  }
  if (auto p = env.deps.Store->GetProfile(id); !p) return mapErrorResponse(p.error());
  // A profile still used by a port must not go, so the count is taken before the delete. A failed
  // count also stops the delete; it is never read as zero.
  auto n = env.deps.Store->CountPortsUsingProfile(id);
  if (!n) return mapErrorResponse(n.error());
  if (*n > 0) {
    return errorResponse(409, ErrCode::kProfileInUse,
                         "không thể xóa: còn " + std::to_string(*n) + " cổng đang dùng profile này",
                         {{"ports", *n}});
  }
  if (auto d = env.deps.Store->DeleteProfile(id); !d) return mapErrorResponse(d.error());
  audit(env, r, "profile.delete", "id=" + id);
  asyncReload(env);
  return noContent();
}

Response handleProfileDomains(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  // Looked up only for its error: an unknown profile is answered as such and not as a profile with
  // no rules.
  if (auto p = env.deps.Store->GetProfile(id); !p) return mapErrorResponse(p.error());
  auto list = env.deps.Store->ListDomainRules(id);
  if (!list) return mapErrorResponse(list.error());
  return ok(*list);
}

// ---- domain rules ----

// Steps shared by create and update once the rule is decoded: protected
// profile rules, action and pattern checks, save, audit, apply.
Response saveDomainRule(const Env& env, Request& r, model::DomainRule& d, bool create) {
  if (d.ProfileID == kProtectedProfile) {
    // For the protected profile the kind sent by the client is replaced by the one detected from
    // the pattern. This has to happen before validateRulePattern, whose checks depend on the kind.
    d.Kind = model::DetectKind(d.Pattern);
    // One note value is kept as it is; any other text on a rule of this profile is dropped without
    // an error.
    if (d.Note != "simple:rules2") d.Note.clear();
  }
  // An empty action is accepted as well. The comparison is exact, so "Proxy" is refused.
  static constexpr std::string_view kActions[] = {"", "proxy", "direct", "reject", "resource"};
  if (std::find(std::begin(kActions), std::end(kActions), d.Action) == std::end(kActions)) {
    return validationResponse({"action", "invalid_choice"}, "hành động không hợp lệ: " + d.Action);
  }
  // The failure is a core error that already carries its field and code, so it goes through
  // mapErrorResponse and not through validationResponse.
  if (auto v = validateRulePattern(d.Pattern, d.Kind); !v) return mapErrorResponse(v.error());
  auto saved = env.deps.Store->UpsertDomainRule(d);
  if (!saved) return mapErrorResponse(saved.error());
  // The create flag changes only the audit line; the checks, the save and the reload are the same
  // for both callers.
  if (create) {
    audit(env, r, "domain-rule.create", "id=" + saved->ID + " profile=" + saved->ProfileID);
  } else {
    audit(env, r, "domain-rule.update", "id=" + saved->ID);
  }
  asyncReload(env);
  return ok(*saved);
}

Response handleDomainRuleCreate(const Env& env, Request& r) {
  model::DomainRule d;
  if (!decode(r, d)) return errorResponse(400, ErrCode::kInvalidBody, kBadBody);
  d.ID.clear();
  if (d.ProfileID.empty()) return validationResponse({"profileId", "required"}, "profileId is required");
  // The profile is looked up first, so a rule is not created under a profile the store cannot
  // find.
  if (auto p = env.deps.Store->GetProfile(d.ProfileID); !p) return mapErrorResponse(p.error());
  return saveDomainRule(env, r, d, true);
}

// Edits the stored rule in a local copy and hands it to saveDomainRule, which tests the profile ID
// as it stands after decoding.
Response handleDomainRuleUpdate(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  auto d = env.deps.Store->GetDomainRule(id);
  if (!d) return mapErrorResponse(d.error());
  if (!decode(r, *d)) return errorResponse(400, ErrCode::kInvalidBody, kBadBody);
  d->ID = id;
  return saveDomainRule(env, r, *d, false);
}

Response handleDomainRuleDelete(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  if (auto d = env.deps.Store->DeleteDomainRule(id); !d) return mapErrorResponse(d.error());
  audit(env, r, "domain-rule.delete", "id=" + id);
  asyncReload(env);
  return noContent();
}

// ---- whitelist ----

const char* const kLoopbackRefused =
    "127.0.0.1 (máy nội bộ) luôn được phép truy cập — không cần thêm vào whitelist";

// The entry's address refused with a 400 and the reason, or nullopt when it
// may be stored (trimmed).
std::optional<Response> refuseWhitelistCIDR(model::WhitelistIP& w) {
  // Only kOK leaves the switch; the other two cases return. The check sees the text as sent, and
  // the entry is changed only once it has passed.
  switch (model::CheckWhitelistCIDR(w.CIDR)) {
    case model::WhitelistCIDRCheck::kInvalid:
      return validationResponse({"cidr", "invalid_format"},
                                "IP/CIDR không hợp lệ: " + common::Quote(w.CIDR) +
                                    " (cần một địa chỉ IP như 203.0.113.5 hoặc một dải mạng "
                                    "như 203.0.113.0/24)");
    case model::WhitelistCIDRCheck::kLoopback:
      return validationResponse({"cidr", "not_allowed"}, kLoopbackRefused);
    case model::WhitelistCIDRCheck::kOK:
      break;
  }
  w.CIDR = std::string(common::TrimSpace(w.CIDR));
  return std::nullopt;
}

Response handleWhitelistList(const Env& env, Request&) {
  auto list = env.deps.Store->ListWhitelist();
  if (!list) return mapErrorResponse(list.error());
  // Loopback entries are refused on create and update, so any that the store still holds are left
  // out of the answer. The stored rows are not touched.
  std::erase_if(*list, [](const model::WhitelistIP& w) {
    return model::CheckWhitelistCIDR(w.CIDR) == model::WhitelistCIDRCheck::kLoopback;
  });
  return ok(*list);
}

Response handleWhitelistCreate(const Env& env, Request& r) {
  model::WhitelistIP w;
  if (!decode(r, w)) return errorResponse(400, ErrCode::kInvalidBody, kBadBody);
  w.ID.clear();
  if (auto refused = refuseWhitelistCIDR(w)) return *refused;
  // A time sent by the client is kept; only a missing one is filled with the current time.
  if (w.AddedAt.empty()) w.AddedAt = common::FormatRFC3339(env.clock->Now());
  auto saved = env.deps.Store->UpsertWhitelist(w);
  if (!saved) return mapErrorResponse(saved.error());
  audit(env, r, "whitelist.create", "id=" + saved->ID + " cidr=" + saved->CIDR);
  // Whitelist changes start the inbound reconcile, not the core reload that the other handlers
  // here use.
  asyncReconcileInbound(env);
  return ok(*saved);
}

Response handleWhitelistUpdate(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  // Goes through the helper that searches the whole list; an unknown ID comes back as a not-found
  // error before the body is decoded.
  auto w = findWhitelistIP(*env.deps.Store, id);
  if (!w) return mapErrorResponse(w.error());
  if (!decode(r, *w)) return errorResponse(400, ErrCode::kInvalidBody, kBadBody);
  w->ID = id;
  if (auto refused = refuseWhitelistCIDR(*w)) return *refused;
  auto saved = env.deps.Store->UpsertWhitelist(*w);
  if (!saved) return mapErrorResponse(saved.error());
  audit(env, r, "whitelist.update", "id=" + id);
  asyncReconcileInbound(env);
  return ok(*saved);
}

Response handleWhitelistDelete(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  if (auto d = env.deps.Store->DeleteWhitelist(id); !d) return mapErrorResponse(d.error());
  audit(env, r, "whitelist.delete", "id=" + id);
  asyncReconcileInbound(env);
  return noContent();
}

// ---- resource proxies ----

// The core takes a resource proxy exactly like an upstream, so the same
// checks (and messages) apply.
core::Result<void> validateResourceProxy(const model::ResourceProxy& p) {
  // Copies just the five fields set here into a throwaway upstream. A new field that Validate
  // should judge has to be copied here too, or it is checked at its default value.
  model::Upstream u;
  u.Type = p.Type;
  u.Host = p.Host;
  u.Port = p.Port;
  u.Username = p.Username;
  u.Password = p.Password;
  return u.Validate();
}

Response handleResourceProxyList(const Env& env, Request&) {
  auto list = env.deps.Store->ListResourceProxies();
  if (!list) return mapErrorResponse(list.error());
  return ok(withoutPasswords(std::move(*list)));
}

Response handleResourceProxyCreate(const Env& env, Request& r) {
  model::ResourceProxy p;
  if (!decode(r, p)) return errorResponse(400, ErrCode::kInvalidBody, kBadBody);
  p.ID.clear();
  if (p.Status.empty()) p.Status = model::kStatusUnknown;
  // Runs after the status is filled in, but status and name are not part of what
  // validateResourceProxy passes on.
  if (auto v = validateResourceProxy(p); !v) return validationResponse(v.error());
  auto saved = env.deps.Store->UpsertResourceProxy(p);
  if (!saved) return mapErrorResponse(saved.error());
  audit(env, r, "resource-proxy.create", "id=" + saved->ID + " name=" + saved->Name);
  asyncReload(env);
  return ok(withoutPassword(*saved));
}

Response handleResourceProxyUpdate(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  auto p = findResourceProxy(*env.deps.Store, id);
  if (!p) return mapErrorResponse(p.error());
  // The same rule as for upstreams: an empty password in the body keeps the stored one, so it has
  // to be saved before decode.
  const std::string stored_password = p->Password;
  if (!decode(r, *p)) return errorResponse(400, ErrCode::kInvalidBody, kBadBody);
  if (p->Password.empty()) p->Password = stored_password;
  p->ID = id;
  if (auto v = validateResourceProxy(*p); !v) return validationResponse(v.error());
  auto saved = env.deps.Store->UpsertResourceProxy(*p);
  if (!saved) return mapErrorResponse(saved.error());
  audit(env, r, "resource-proxy.update", "id=" + id);
  asyncReload(env);
  return ok(withoutPassword(*saved));
}

Response handleResourceProxyDelete(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  if (auto d = env.deps.Store->DeleteResourceProxy(id); !d) return mapErrorResponse(d.error());
  audit(env, r, "resource-proxy.delete", "id=" + id);
  asyncReload(env);
  return noContent();
}

Response handleResourceProxyCheckLive(const Env& env, Request& r) {
  const std::string id = r.Param("id");
  auto p = findResourceProxy(*env.deps.Store, id);
  if (!p) return mapErrorResponse(p.error());
  // The core's check takes an upstream, so the proxy is copied into one, password included. The
  // copy is only read; probe writes the outcome straight to the proxy's own status and latency,
  // which are then saved.
  model::Upstream as_upstream;
  as_upstream.ID = p->ID;
  as_upstream.Name = p->Name;
  as_upstream.Type = p->Type;
  as_upstream.Host = p->Host;
  as_upstream.Port = p->Port;
  as_upstream.Username = p->Username;
  as_upstream.Password = p->Password;
  probe(env, r, as_upstream, p->Status, p->LatencyMs);
  auto saved = env.deps.Store->UpsertResourceProxy(*p);
  if (!saved) return mapErrorResponse(saved.error());
  audit(env, r, "resource-proxy.check-live", "id=" + id);
  return ok(withoutPassword(*saved));
}

}  // namespace

// Checks from the general to the specific and returns the first reason found: empty, line breaks
// or NUL, address format for IP rules, then what PatternRefusal says. The pattern is not changed,
// so surrounding spaces are not trimmed here.
core::Result<void> validateRulePattern(const std::string& pattern, const std::string& kind) {
  if (pattern.empty()) {
    return core::Fail(core::InvalidErrorf({"pattern", "required"}, "pattern must not be empty"));
  }
  // The length 3 is given because the set contains a NUL: built from the bare literal, the view
  // would end before it and NUL would pass this test.
  if (pattern.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return core::Fail(core::InvalidErrorf({"pattern", "invalid_characters"},
                                          "pattern must not contain newlines or NUL characters"));
  }
  if (kind == model::kKindIPCIDR) {
    if (pattern.find('/') == std::string::npos) {
      if (!common::ParseIP(pattern)) {
        return core::Fail(
            core::InvalidErrorf({"pattern", "invalid_format"}, "invalid IP address {}", common::Quote(pattern)));
      }
    } else if (!common::ParseCIDR(pattern)) {
      return core::Fail(
          core::InvalidErrorf({"pattern", "invalid_format"}, "invalid CIDR {}", common::Quote(pattern)));
    }
  }
  // What the core cannot be given: control characters, commas, patterns
  // that would match every connection.
  if (auto why = model::PatternRefusal(pattern, kind)) {
    return core::Fail(core::InvalidErrorf(*why->Detail(), "{}: {}", common::Quote(pattern), why->Text()));
  }
  return {};
}

// Reads the whole whitelist and compares IDs one by one. A failed read is passed on as its own
// error, apart from not-found.
core::Result<model::WhitelistIP> findWhitelistIP(contracts::Store& store, const std::string& id) {
  auto list = store.ListWhitelist();
  if (!list) return core::Fail(list.error());
  for (auto& w : *list) {
    if (w.ID == id) return w;
  }
  return core::Fail(core::ErrNotFound());
}

// Works like findWhitelistIP. The proxy it returns still has its password, which the update and
// the check need; callers must blank it before answering.
core::Result<model::ResourceProxy> findResourceProxy(contracts::Store& store, const std::string& id) {
  auto list = store.ListResourceProxies();
  if (!list) return core::Fail(list.error());
  for (auto& p : *list) {
    if (p.ID == id) return p;
  }
  return core::Fail(core::ErrNotFound());
}

// All routes here run on the pool, and the handlers do their store work before they return. The
// {id} in a path is what the handlers read with Param("id"), so the two names must match.
void registerEntityRoutes(Api& api) {
  const Exec P = Exec::kPool;
  api.Handle("GET", "/api/upstreams", P, handleUpstreamList);
  api.Handle("POST", "/api/upstreams", P, handleUpstreamCreate);
  api.Handle("PUT", "/api/upstreams/{id}", P, handleUpstreamUpdate);
  api.Handle("DELETE", "/api/upstreams/{id}", P, handleUpstreamDelete);
  api.Handle("POST", "/api/upstreams/import", P, handleUpstreamImport);
  api.Handle("POST", "/api/upstreams/{id}/check-live", P, handleUpstreamCheckLive);
  api.Handle("GET", "/api/profiles", P, handleProfileList);
  api.Handle("POST", "/api/profiles", P, handleProfileCreate);
  api.Handle("PUT", "/api/profiles/{id}", P, handleProfileUpdate);
  api.Handle("DELETE", "/api/profiles/{id}", P, handleProfileDelete);
  api.Handle("GET", "/api/profiles/{id}/domains", P, handleProfileDomains);
  api.Handle("POST", "/api/domain-rules", P, handleDomainRuleCreate);
  api.Handle("PUT", "/api/domain-rules/{id}", P, handleDomainRuleUpdate);
  api.Handle("DELETE", "/api/domain-rules/{id}", P, handleDomainRuleDelete);
  api.Handle("GET", "/api/whitelist", P, handleWhitelistList);
  api.Handle("POST", "/api/whitelist", P, handleWhitelistCreate);
  api.Handle("PUT", "/api/whitelist/{id}", P, handleWhitelistUpdate);
  api.Handle("DELETE", "/api/whitelist/{id}", P, handleWhitelistDelete);
  api.Handle("GET", "/api/resource-proxies", P, handleResourceProxyList);
  api.Handle("POST", "/api/resource-proxies", P, handleResourceProxyCreate);
  api.Handle("PUT", "/api/resource-proxies/{id}", P, handleResourceProxyUpdate);
  api.Handle("DELETE", "/api/resource-proxies/{id}", P, handleResourceProxyDelete);
  api.Handle("POST", "/api/resource-proxies/{id}/check-live", P,
            handleResourceProxyCheckLive);
  // The port routes are added from here, so a caller that registers this group must not register
  // them a second time.
  registerPortRoutes(api);
}

}  // namespace server
