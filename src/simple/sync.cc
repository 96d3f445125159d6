// The synchronisation steps of a simple-form save: each rewrites the records
// the form owns so that they match the form, keeping what the store knows
// about records the form still describes (IDs, status, latency, creation
// times) and deleting the rest. The caller runs them in one transaction.
#include <algorithm>
#include <unordered_map>

#include "simple/sync.h"

#include "common/json.h"
#include "common/text.h"
#include "store/settings.h"

namespace simple {

namespace {

// Marks what the form owns: a port whose ProfileID equals this is a simple port, which the steps
// below may rewrite or delete. Ports under another profile are only read, to keep clear of their
// numbers and upstreams.
const char* const kSimpleProfile = model::kSimpleProfileID;
// Random values are 32 bits or more; this many equal draws in a row means
// the source is broken, not unlucky.
constexpr int kMaxDraws = 1000;

// The prefix is part of what is compared, so `seen` must hold whole values, not bare tokens. The
// result is not added to `seen`; the caller does that before the next draw. An error from the
// source ends the search at once, and only repeats are tried again.
core::Result<std::string> drawDistinct(std::string_view prefix, size_t n, const TokenSource& token,
                                       const std::set<std::string>& seen) {
  for (int i = 0; i < kMaxDraws; i++) {
    auto t = token(n);
    if (!t) return core::Fail(t.error());
    std::string v = std::string(prefix) + *t;
    if (!seen.contains(v)) return v;
  }
  return core::Failf("random source keeps repeating itself");
}

// Fills every empty entry with a fresh random value unlike any in `seen`.
core::Result<std::vector<std::string>> drawBlanks(std::vector<std::string> out,
                                                  std::set<std::string> seen,
                                                  std::string_view prefix, size_t n,
                                                  const TokenSource& token) {
  for (auto& v : out) {
    if (!v.empty()) continue;
    auto d = drawDistinct(prefix, n, token, seen);
    if (!d) return core::Fail(d.error());
    v = *d;
    // Without this, two blanks in the same list could be given the same value.
    seen.insert(v);
  }
  return out;
}

// An empty TokenSource means the caller has no preference, so the common random hex source is
// used.
TokenSource orDefault(const TokenSource& t) {
  if (t) return t;
  return [](size_t n) { return common::RandomHex(n); };
}

// A new upstream or resource proxy as a form line describes it.
template <class T>
T fromLine(const ParsedProxy& line) {
  T rec;
  rec.Name = HostPortKey(line.host, line.port);
  rec.Type = line.typ;
  rec.Host = line.host;
  rec.Port = line.port;
  rec.Username = line.user;
  rec.Password = line.pass;
  rec.Status = std::string(model::kStatusUnknown);
  return rec;
}

// Gives records at the same address a fixed order, so which one a line inherits from does not
// depend on the order the store lists them in.
template <class T>
void sortByID(std::vector<const T*>& v) {
  std::sort(v.begin(), v.end(), [](const T* a, const T* b) { return a->ID < b->ID; });
}

using upstreamIndex = std::unordered_map<std::string, std::vector<const model::Upstream*>>;

// A stored record with an empty type counts as HTTP, so compare types through this and not through
// the field. The view may point into `u` and must not outlive it.
std::string_view typeOf(const model::Upstream& u) {
  return u.Type.empty() ? std::string_view(model::kProxyHTTP) : std::string_view(u.Type);
}

// The existing upstream a form line takes over: the first unused one at the
// same address whose credentials fit the line (all of them when the line has
// none; the same user name when it has no password, which is how the form
// shows a stored one; both otherwise). One made elsewhere is never changed,
// so it must also have the line's type; an owned one takes the line's type.
const model::Upstream* matchSimpleUpstream(const upstreamIndex& index,
                                           const std::set<std::string>& used,
                                           const std::set<std::string>& owned,
                                           const ParsedProxy& p) {
  // The order within an address is set by the caller and decides which of several fitting records
  // wins. For a line with user "bob" and no password, a stored bob with any password fits and a
  // stored alice does not. Taking the record is left to the caller, which must add its ID to
  // `used`.
  auto it = index.find(HostPortKey(p.host, p.port));
  if (it == index.end()) return nullptr;
  for (const model::Upstream* u : it->second) {
    // A stored upstream stands for one line at most. Of two identical lines, the second gets the
    // next fitting record, or none.
    if (used.contains(u->ID)) continue;
    if (!owned.contains(u->ID) && typeOf(*u) != p.typ) continue;
    if (!p.pass.empty() && (u->Username != p.user || u->Password != p.pass)) continue;
    if (p.pass.empty() && !p.user.empty() && u->Username != p.user) continue;
    return u;
  }
  return nullptr;
}

struct PortCreds {
  std::vector<std::string> users;
  std::vector<std::string> passes;
};

core::Result<PortCreds> resolvePortCreds(const std::vector<std::string>& cur_users,
                                         const std::vector<std::string>& cur_passes,
                                         bool last_user_random, bool last_pass_random,
                                         const AuthPlan& plan, const TokenSource& token) {
  // The results run parallel to the form lines: entry j belongs to line j. With user/pass off,
  // every entry stays blank, which clears the credentials on the saved ports. Blanks can also
  // remain with it on, and the caller fills those.
  const size_t n = cur_users.size();
  PortCreds out{std::vector<std::string>(n), std::vector<std::string>(n)};
  if (!plan.userPass) return out;
  auto pick = [&](const std::vector<std::string>& cur, bool random, bool last_random,
                  const std::string& typed, std::string_view prefix, size_t bytes,
                  std::string_view what, std::vector<std::string>& dst) -> core::Result<void> {
    // If the last save was random too, the current values go in and survive unless blank or
    // repeated: {"ua1", "ua1", ""} keeps the first and draws two. Otherwise a list of n blanks
    // goes in, so that a fixed value shared by the ports is not kept as if it had been drawn.
    if (random) {
      // Switching from fixed to random values makes them all new.
      auto v = DistinctRandom(last_random ? cur : std::vector<std::string>(n), prefix, bytes, token);
      if (!v) return core::Fail(core::Wrap(what, v.error()));
      dst = std::move(*v);
      return {};
    }
    // A typed value goes to every port. With nothing typed each port keeps its own, and a line
    // whose upstream had no simple port stays blank here.
    for (size_t j = 0; j < n; j++) dst[j] = typed.empty() ? std::string(common::TrimSpace(cur[j])) : typed;
    return {};
  };
  if (auto r = pick(cur_users, plan.userRandom, last_user_random, plan.user, "u", 4,
                    "tạo user ngẫu nhiên thất bại", out.users);
      !r) {
    return core::Fail(r.error());
  }
  if (auto r = pick(cur_passes, plan.passRandom, last_pass_random, plan.pass, "", 12,
                    "tạo mật khẩu ngẫu nhiên thất bại", out.passes);
      !r) {
    return core::Fail(r.error());
  }
  return out;
}

// Inserts one pool's lines. `old` points at records that are already gone from the store but still
// held by the caller. `used` is shared by both pools, so a proxy moved from one pool to the other
// keeps its data, while no old record is inherited twice.
core::Result<void> insertPool(contracts::Store& st, const std::vector<ParsedProxy>& items,
                              const char* group,
                              std::unordered_map<std::string, std::vector<const model::ResourceProxy*>>& old,
                              std::set<std::string>& used) {
  for (const auto& it : items) {
    auto p = fromLine<model::ResourceProxy>(it);
    p.Group = group;
    // Only a bare host and port takes over the stored credentials, status and latency. A line that
    // brings a user or password is saved as written, with its status unknown.
    if (it.user.empty() && it.pass.empty()) {
      auto o = old.find(p.Name);
      if (o != old.end()) {
        for (const model::ResourceProxy* prev : o->second) {
          if (used.contains(prev->ID)) continue;
          used.insert(prev->ID);
          p.Username = prev->Username;
          p.Password = prev->Password;
          p.Status = prev->Status;
          p.LatencyMs = prev->LatencyMs;
          break;
        }
      }
    }
    if (auto r = st.UpsertResourceProxy(p); !r) return core::Fail(r.error());
  }
  return {};
}

// Makes one rule per line that is not blank, with the kind worked out from the trimmed pattern.
// The rules carry no ID, so the caller has to delete the old ones first or they would stay beside
// the new.
core::Result<void> insertSimpleRules(contracts::Store& st, std::string_view text,
                                     std::string_view action, std::string_view note) {
  for (const auto& raw : common::Split(text, '\n')) {
    const std::string line(common::TrimSpace(raw));
    if (line.empty()) continue;
    model::DomainRule r;
    r.ProfileID = kSimpleProfile;
    r.Pattern = line;
    r.Kind = model::DetectKind(line);
    r.Action = std::string(action);
    r.Note = std::string(note);
    if (auto s = st.UpsertDomainRule(r); !s) return core::Fail(s.error());
  }
  return {};
}

}  // namespace

// Keeps the first use of each trimmed value in its place and replaces blanks and later repeats: {"
// a ", "a", ""} becomes "a" and two fresh values. All kept values are collected before the first
// draw, so a new value cannot equal one further down the list.
core::Result<std::vector<std::string>> DistinctRandom(const std::vector<std::string>& values,
                                                      std::string_view prefix, size_t n,
                                                      const TokenSource& token) {
  std::vector<std::string> out(values.size());
  std::set<std::string> seen;
  for (size_t i = 0; i < values.size(); i++) {
    std::string v(common::TrimSpace(values[i]));
    if (!v.empty() && seen.insert(v).second) out[i] = std::move(v);
  }
  return drawBlanks(std::move(out), std::move(seen), prefix, n, token);
}

// Unlike DistinctRandom, this neither trims nor touches repeats: {"x", "", "x"} changes only in
// the middle. That suits values a user chose to share between ports.
core::Result<std::vector<std::string>> FillBlanksRandom(const std::vector<std::string>& values,
                                                        std::string_view prefix, size_t n,
                                                        const TokenSource& token) {
  std::vector<std::string> out = values;
  std::set<std::string> seen;
  for (const auto& v : values) {
    if (!v.empty()) seen.insert(v);
  }
  return drawBlanks(std::move(out), std::move(seen), prefix, n, token);
}

// Records whether the port credentials were random, which the next save reads back to decide if
// the current values may be kept. A failure on the second setting leaves the first one written
// unless a transaction undoes it.
core::Result<void> SaveSimplePortRandomIntent(contracts::Store& store, bool user_random,
                                              bool pass_random) {
  if (auto r = store.SetSetting(store::kSettingSimplePortUserRandom, store::BoolSettingText(user_random)); !r) {
    return r;
  }
  return store.SetSetting(store::kSettingSimplePortPassRandom, store::BoolSettingText(pass_random));
}

// Hands out the lowest free numbers in ascending order, so the same count and `taken` give the
// same result. With 20001 taken, three ports get 20000, 20002 and 20003.
core::Result<std::vector<int64_t>> AllocateSimplePorts(size_t count,
                                                       const std::set<int64_t>& taken) {
  std::vector<int64_t> out;
  out.reserve(count);
  int64_t next = kSimpleFirstPort;
  while (out.size() < count) {
    while (taken.contains(next)) next++;
    // Tested after the skip, because stepping over taken numbers can itself run past the last
    // valid port.
    if (next > 65535) {
      return core::Fail(core::ValidationErrorf(
          "hết cổng trống để cấp cho proxy vào (bắt đầu từ {})", kSimpleFirstPort));
    }
    out.push_back(next++);
  }
  return out;
}

// Replaces both pools as a whole: index the old members by address, delete them, then insert the
// form's lines with what the index still knows. Resource proxies in other groups are left alone.
core::Result<void> SyncSimpleResourcePools(contracts::Store& st, const std::vector<ParsedProxy>& pool1,
                                           const std::vector<ParsedProxy>& pool2) {
  auto all = st.ListResourceProxies();
  if (!all) return core::Fail(all.error());
  std::unordered_map<std::string, std::vector<const model::ResourceProxy*>> old;
  std::vector<const model::ResourceProxy*> members;
  for (const auto& p : *all) {
    if (p.Group != kSimplePool1 && p.Group != kSimplePool2) continue;
    old[HostPortKey(p.Host, p.Port)].push_back(&p);
    members.push_back(&p);
  }
  for (auto& [key, group] : old) sortByID(group);
  // The pointers lead into `all`, not into the store, so the records stay readable after deletion.
  // `all` must not be changed until both inserts are done.
  for (const auto* p : members) {
    if (auto r = st.DeleteResourceProxy(p->ID); !r) return r;
  }
  std::set<std::string> used;
  if (auto r = insertPool(st, pool1, kSimplePool1, old, used); !r) return r;
  return insertPool(st, pool2, kSimplePool2, old, used);
}

// Writes the profile before its rules, since each rule names it by ID. The rules are rebuilt from
// nothing on each save, so their IDs do not last from one save to the next.
core::Result<void> SyncSimpleProfiles(contracts::Store& st, const std::string& mode, bool reject,
                                      std::string_view domain1, std::string_view domain2) {
  model::RuleProfile prof;
  prof.ID = kSimpleProfile;
  prof.Name = model::kSimpleProfileName;
  prof.Mode = mode;
  // An empty catch-all means the form asked for no rejection of unmatched traffic.
  prof.CatchAll = reject ? std::string(model::kActionReject) : std::string();
  if (auto r = st.UpsertProfile(prof); !r) return core::Fail(r.error());
  auto rules = st.ListDomainRules(kSimpleProfile);
  if (!rules) return core::Fail(rules.error());
  for (const auto& r : *rules) {
    if (auto d = st.DeleteDomainRule(r.ID); !d) return d;
  }
  // The first list changes meaning with the mode: in bypass-list mode its domains go direct, in
  // any other mode they go through the proxy. The second list goes to the resource pool in every
  // mode.
  const std::string_view action1 =
      mode == model::kModeBypassList ? model::kActionDirect : model::kActionProxy;
  if (auto r = insertSimpleRules(st, domain1, action1, ""); !r) return r;
  if (auto r = insertSimpleRules(st, domain2, model::kActionResource, kSimpleRules2Note); !r) {
    return r;
  }
  // The form keeps a single profile, so this one is normally absent after the first save. Not
  // found therefore counts as success, and other errors still stop the save.
  if (auto d = st.DeleteProfile(kSimpleProfile2); !d && !d.error().Is(core::ErrKind::kNotFound)) {
    return d;
  }
  return {};
}

// Settles upstreams first, because ports need their IDs, then numbers and credentials, then the
// ports, and deletes last. Earlier steps have already written when a later one fails, so it must
// run inside a transaction. The indexes hold pointers into `old_ups` and `old_ports`, which must
// stay unchanged throughout.
core::Result<SimpleChanges> SyncSimpleUpstreamsAndPorts(contracts::Store& st,
                                                        const std::vector<ParsedProxy>& proxies,
                                                        const AuthPlan& plan,
                                                        const SimpleSyncOptions& opts,
                                                        const std::vector<ParsedProxy>& backups) {
  const TokenSource token = orDefault(opts.token);
  SimpleChanges changes;

  // 1-3: upstreams. Candidates at an address are tried in this order: the
  // ones the last save used (so ports and credentials stay with them), the
  // other owned ones, then those made elsewhere; each by ID.
  auto old_ups = st.ListUpstreams();
  if (!old_ups) return core::Fail(old_ups.error());
  auto last_order = LoadSimpleUpstreamOrder(st);
  if (!last_order) return core::Fail(last_order.error());
  auto owned_list = store::ReadJSONSetting(st, store::kSettingSimpleUpstreamOwned,
                                           std::vector<std::string>{});
  if (!owned_list) return core::Fail(owned_list.error());
  std::set<std::string> existing;
  for (const auto& u : *old_ups) existing.insert(u.ID);
  std::set<std::string> owned;
  // IDs whose upstream has since been deleted are dropped here, so that they are not written back
  // to the owned list at the end.
  for (const auto& id : *owned_list) {
    if (existing.contains(id)) owned.insert(id);
  }
  const std::set<std::string> last_used(last_order->begin(), last_order->end());
  // If "c" was used last time, "a" is owned and "b" was made elsewhere, all at one address, they
  // are tried as c, a, b. The ID only breaks ties within a rank.
  auto rank = [&](const model::Upstream* u) {
    return last_used.contains(u->ID) ? 0 : owned.contains(u->ID) ? 1 : 2;
  };
  upstreamIndex index;
  for (const auto& u : *old_ups) index[HostPortKey(u.Host, u.Port)].push_back(&u);
  for (auto& [key, list] : index) {
    std::sort(list.begin(), list.end(), [&](const model::Upstream* a, const model::Upstream* b) {
      return std::pair(rank(a), a->ID) < std::pair(rank(b), b->ID);
    });
  }

  // Shared by main and backup lines, so a backup that repeats a main line does not get the same
  // record.
  std::set<std::string> used;
  // The upstream a line stands for: a stored one it matches, else a new one.
  auto place = [&](const ParsedProxy& p) -> core::Result<std::string> {
    if (const model::Upstream* old = matchSimpleUpstream(index, used, owned, p)) {
      used.insert(old->ID);
      if (typeOf(*old) == p.typ) return old->ID;  // nothing to write
      // Only an owned record gets here, as matchSimpleUpstream skips others of a different type.
      // Working on a copy keeps its ID, credentials and other fields.
      model::Upstream u = *old;
      u.Type = p.typ;
      auto saved = st.UpsertUpstream(u);
      if (!saved) return core::Fail(saved.error());
      changes.Changed.Upstreams.push_back({saved->ID, saved->Name});
      return saved->ID;
    }
    auto fresh = fromLine<model::Upstream>(p);
    if (!p.user.empty() && p.pass.empty()) {
      // The form shows "host:port:user:" for a stored upstream; when that
      // one is not taken over (another type, say), its password still is.
      if (auto it = index.find(HostPortKey(p.host, p.port)); it != index.end()) {
        // Records in `used` are not skipped here. With two equal lines "host:port:bob:" and one
        // stored bob, the first line takes the record and the second becomes a new upstream with
        // the same password.
        for (const model::Upstream* u : it->second) {
          if (u->Username != p.user || u->Password.empty()) continue;
          fresh.Password = u->Password;
          break;
        }
      }
    }
    auto saved = st.UpsertUpstream(fresh);
    if (!saved) return core::Fail(saved.error());
    used.insert(saved->ID);
    // Only upstreams created here become owned. One made elsewhere and taken over by a line is not
    // added, so removing that line later does not delete it.
    owned.insert(saved->ID);
    changes.Created.Upstreams.push_back({saved->ID, saved->Name});
    return saved->ID;
  };
  std::vector<std::string> order;
  order.reserve(proxies.size());
  // Main lines are placed before backups and so get first pick of the stored records. `order`
  // keeps one ID per line at the same index, which the number and credential steps depend on.
  for (const auto& p : proxies) {
    auto id = place(p);
    if (!id) return core::Fail(id.error());
    order.push_back(std::move(*id));
  }
  std::vector<std::string> backup_ids;
  for (const auto& p : backups) {
    auto id = place(p);
    if (!id) return core::Fail(id.error());
    backup_ids.push_back(std::move(*id));
  }
  // Only main lines are recorded. On the next save a backup's upstream therefore ranks by
  // ownership, not as last used.
  if (auto r = st.SetSetting(store::kSettingSimpleUpstreamOrder, common::ToJSON(order)); !r) {
    return core::Fail(r.error());
  }

  // 4-5: port numbers from 20000, around the other profiles' ports.
  auto old_ports = st.ListPorts();
  if (!old_ports) return core::Fail(old_ports.error());
  std::unordered_map<int64_t, const model::Port*> simple_by_number;
  std::unordered_map<std::string, const model::Port*> lowest_simple;  // by upstream ID
  std::set<std::string> used_elsewhere;  // upstreams of other profiles' ports
  std::set<int64_t> taken;
  // Numbers held by simple ports are deliberately not added to `taken`; otherwise each save would
  // move every port to a new number.
  for (const auto& [number, label] : opts.reserved) taken.insert(number);
  for (const auto& p : *old_ports) {
    if (p.ProfileID != kSimpleProfile) {
      taken.insert(p.PortNumber);
      used_elsewhere.insert(p.UpstreamID);
      used_elsewhere.insert(p.BackupUpstreamIDs.begin(), p.BackupUpstreamIDs.end());
      continue;
    }
    simple_by_number.emplace(p.PortNumber, &p);
    // When several simple ports share an upstream, the one with the lowest number supplies the
    // credentials: with ports 20003 and 20001, those of 20001 are used.
    auto [it, fresh] = lowest_simple.try_emplace(p.UpstreamID, &p);
    if (!fresh && p.PortNumber < it->second->PortNumber) it->second = &p;
  }
  // Numbers follow line position while credentials follow the upstream. With A, B, C on 20000 to
  // 20002, dropping A puts B on 20000 with the credentials it had on 20001, moves C to 20001, and
  // leaves 20002 to be deleted below.
  auto numbers = AllocateSimplePorts(proxies.size(), taken);
  if (!numbers) return core::Fail(numbers.error());

  // 6-9: credentials follow the upstream, not the port number.
  auto intent = LoadSimplePortRandomIntent(st);
  if (!intent) return core::Fail(intent.error());
  // Must be read before step 11 overwrites it. Saving with user/pass off stores both as false, so
  // turning random values on again later draws all new ones.
  auto [last_user_random, last_pass_random] = *intent;
  std::vector<std::string> cur_users(proxies.size()), cur_passes(proxies.size());
  for (size_t j = 0; j < proxies.size(); j++) {
    auto it = lowest_simple.find(order[j]);
    if (it == lowest_simple.end()) continue;
    cur_users[j] = it->second->Username;
    cur_passes[j] = it->second->Password;
  }
  auto creds = resolvePortCreds(cur_users, cur_passes, last_user_random, last_pass_random, plan,
                                token);
  if (!creds) return core::Fail(creds.error());
  if (plan.userPass) {
    // Covers lines that are still blank, as when nothing was typed and an upstream is new: users
    // {"bob", ""} keep "bob" and the second gets a random one. Values already present are not
    // changed, even if they repeat.
    auto fill = [&](std::vector<std::string>& v, const std::string& typed, std::string_view prefix,
                    size_t bytes, std::string_view what) -> core::Result<void> {
      if (!typed.empty()) {
        for (auto& s : v) {
          if (s.empty()) s = typed;
        }
        return {};
      }
      auto filled = FillBlanksRandom(v, prefix, bytes, token);
      if (!filled) return core::Fail(core::Wrap(what, filled.error()));
      v = std::move(*filled);
      return {};
    };
    if (auto r = fill(creds->users, plan.user, "u", 4, "tạo user ngẫu nhiên thất bại"); !r) {
      return core::Fail(r.error());
    }
    if (auto r = fill(creds->passes, plan.pass, "", 12, "tạo mật khẩu ngẫu nhiên thất bại"); !r) {
      return core::Fail(r.error());
    }
    // Checked before any port is written: with user/pass on, a port needs both a user and a
    // password.
    for (size_t j = 0; j < proxies.size(); j++) {
      if (creds->users[j].empty() || creds->passes[j].empty()) {
        return core::Fail(core::ValidationErrorf(
            "bật xác thực user/pass thì phải nhập user và mật khẩu (hoặc tích Ngẫu nhiên)"));
      }
    }
  }

  // 10: one simple port per input line, reusing the port already on that
  // number; one that already reads as wanted is not written at all.
  std::set<std::string> kept_ports;
  for (size_t j = 0; j < proxies.size(); j++) {
    model::Port p;
    p.PortNumber = (*numbers)[j];
    p.UpstreamID = order[j];
    p.BackupUpstreamIDs = backup_ids;
    p.ProfileID = kSimpleProfile;
    p.AuthMode = plan.mode;
    p.Username = creds->users[j];
    p.Password = creds->passes[j];
    p.Enabled = true;
    p.Status = std::string(model::kPortIdle);
    const model::Port* prev = nullptr;
    if (auto it = simple_by_number.find(p.PortNumber); it != simple_by_number.end()) {
      prev = it->second;
      // Reusing the ID turns the save into an update of the port already on this number, even when
      // its upstream changes.
      p.ID = prev->ID;
      p.Group = prev->Group;
      kept_ports.insert(p.ID);
      // Status is not compared, so an unchanged port keeps the status the store has for it. A
      // disabled port does not pass the test, and is written again as enabled.
      if (prev->UpstreamID == p.UpstreamID && prev->BackupUpstreamIDs == p.BackupUpstreamIDs &&
          prev->AuthMode == p.AuthMode &&
          prev->Username == p.Username && prev->Password == p.Password && prev->Enabled) {
        continue;
      }
    }
    auto saved = st.UpsertPort(p);
    if (!saved) return core::Fail(saved.error());
    (prev ? changes.Changed : changes.Created).Ports.push_back({saved->ID, saved->PortNumber});
  }

  // 11
  if (auto r = SaveSimplePortRandomIntent(st, plan.userPass && plan.userRandom,
                                          plan.userPass && plan.passRandom);
      !r) {
    return core::Fail(r.error());
  }

  // 12: simple ports on numbers no longer given out. Afterwards no simple
  // port names an upstream that no line lists.
  const std::set<int64_t> given(numbers->begin(), numbers->end());
  for (const auto& p : *old_ports) {
    if (p.ProfileID != kSimpleProfile || given.contains(p.PortNumber) || kept_ports.contains(p.ID)) {
      continue;
    }
    if (auto r = st.DeletePort(p.ID); !r) return core::Fail(r.error());
    changes.Removed.Ports.push_back({p.ID, p.PortNumber});
  }

  // 13: owned upstreams no line lists any more go, unless a port of another
  // profile still uses one (it stays owned, to go once that port lets go).
  for (const auto& u : *old_ups) {
    // Runs after the ports were rewritten and pruned, so simple ports no longer point at what is
    // deleted here. Use by another profile's port counts whether the upstream is its main one or a
    // backup.
    if (!owned.contains(u.ID) || used.contains(u.ID) || used_elsewhere.contains(u.ID)) continue;
    if (auto r = st.DeleteUpstream(u.ID); !r) return core::Fail(r.error());
    owned.erase(u.ID);
    changes.Removed.Upstreams.push_back({u.ID, u.Name});
  }
  // Built after the deletions so that removed IDs drop out. It comes from an ordered set, so the
  // same owned upstreams give the same text.
  const std::vector<std::string> owned_now(owned.begin(), owned.end());
  if (auto r = st.SetSetting(store::kSettingSimpleUpstreamOwned, common::ToJSON(owned_now)); !r) {
    return core::Fail(r.error());
  }
  return changes;
}

// Gives one line such as "created=[upstream a1 (host:80), port 20000] changed=[] removed=[]". Only
// IDs, names and port numbers go in, never credentials.
std::string DescribeSimpleChanges(const SimpleChanges& c) {
  auto one = [](std::string_view label, const SimpleChangeSet& set) {
    std::string out = std::string(label) + "=[";
    // Shared by both loops, so a comma also falls between the last upstream and the first port.
    bool first = true;
    auto sep = [&] {
      if (!first) out += ", ";
      first = false;
    };
    for (const auto& u : set.Upstreams) {
      sep();
      out += "upstream " + u.ID + " (" + u.Name + ")";
    }
    for (const auto& p : set.Ports) {
      sep();
      out += "port " + std::to_string(p.PortNumber);
    }
    return out + "]";
  };
  return one("created", c.Created) + " " + one("changed", c.Changed) + " " +
         one("removed", c.Removed);
}

// Entries are matched by the exact CIDR text, so the same network written differently counts as a
// new entry and the old one is deleted. An empty list removes the whole whitelist.
core::Result<void> SyncSimpleWhitelist(contracts::Store& st,
                                       const std::vector<ParsedWhitelist>& entries) {
  auto old = st.ListWhitelist();
  if (!old) return core::Fail(old.error());
  std::unordered_map<std::string, const model::WhitelistIP*> by_cidr;
  for (const auto& w : *old) by_cidr[w.CIDR] = &w;
  std::set<std::string> listed;
  for (const auto& e : entries) {
    listed.insert(e.cidr);
    model::WhitelistIP w;
    w.CIDR = e.cidr;
    w.Note = e.note;
    if (auto it = by_cidr.find(e.cidr); it != by_cidr.end()) {
      // Keeps the stored identity and the time the entry was first added; only the note follows
      // the form.
      w.ID = it->second->ID;
      w.AddedAt = it->second->AddedAt;
    }
    if (auto r = st.UpsertWhitelist(w); !r) return core::Fail(r.error());
  }
  for (const auto& w : *old) {
    if (listed.contains(w.CIDR)) continue;
    if (auto r = st.DeleteWhitelist(w.ID); !r) return r;
  }
  return {};
}

// Must run after the ports are synced, since it works on the simple ports now in the store. An
// empty plan leaves `want` unset, which clears the plan on each of them.
core::Result<void> ApplySimplePlan(contracts::Store& store, const model::PortPlan& plan,
                                   const SimpleChangeSet& created, SimpleChangeSet& changed) {
  std::optional<model::PortPlan> want;
  if (!plan.Empty()) want = plan.Normalized();
  const std::string want_text = want ? common::ToJSON(*want) : std::string();
  auto ports = store.ListPorts();
  if (!ports) return core::Fail(ports.error());
  auto listed = [](const SimpleChangeSet& set, const std::string& id) {
    return std::any_of(set.Ports.begin(), set.Ports.end(),
                       [&](const SimplePortRef& p) { return p.ID == id; });
  };
  for (model::Port& p : *ports) {
    if (p.ProfileID != kSimpleProfile) continue;
    // Plans are compared as JSON text, with no plan as empty text, so ports that already match are
    // not written or reported.
    if ((p.Plan ? common::ToJSON(*p.Plan) : std::string()) == want_text) continue;
    p.Plan = want;
    auto saved = store.UpsertPort(p);
    if (!saved) return core::Fail(saved.error());
    // A port listed by the earlier sync is not listed again, so it shows up once in the report.
    if (!listed(created, p.ID) && !listed(changed, p.ID)) changed.Ports.push_back({p.ID, p.PortNumber});
  }
  return {};
}

// Compares hosts as plain text: "Example.com" and "example.com" give different keys. An IPv6 host
// gets no brackets, so treat the result as a key or label, not as an address to parse.
std::string HostPortKey(std::string_view host, int64_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

// The pair is user first, then password. A failed read is passed on and not taken as false, which
// would make the next save replace every random credential.
core::Result<std::pair<bool, bool>> LoadSimplePortRandomIntent(contracts::Store& store) {
  auto user = store::ReadBoolSetting(store, store::kSettingSimplePortUserRandom);
  if (!user) return core::Fail(user.error());
  auto pass = store::ReadBoolSetting(store, store::kSettingSimplePortPassRandom);
  if (!pass) return core::Fail(pass.error());
  return std::pair{*user, *pass};
}

// The fallback is an empty list, with which no upstream counts as last used and ownership alone
// ranks them.
core::Result<std::vector<std::string>> LoadSimpleUpstreamOrder(contracts::Store& store) {
  return store::ReadJSONSetting(store, store::kSettingSimpleUpstreamOrder,
                                std::vector<std::string>{});
}

// Runs every step in one transaction and returns the changes only if it succeeds. `before` is
// counted ahead of the first write, since the budget check needs the number the save started from.
core::Result<SimpleChanges> SaveSimpleForm(contracts::Store& st, const SimpleSave& save,
                                           const PortBudget& budget) {
  SimpleChanges changes;
  auto before = st.CountEnabledPorts();
  if (!before) return core::Fail(before.error());
  auto saved = st.Transact([&]() -> core::Result<void> {
    // Starts each run of the body from an empty report, so nothing from an abandoned run can
    // remain in it.
    changes = {};
    if (auto s = SyncSimpleResourcePools(st, save.pool1, save.pool2); !s) return s;
    if (auto s = SyncSimpleProfiles(st, save.mode, save.reject, save.domain1, save.domain2); !s) {
      return s;
    }
    auto ups = SyncSimpleUpstreamsAndPorts(st, save.proxies, save.auth, save.opts, save.backups);
    if (!ups) return core::Fail(ups.error());
    changes = std::move(*ups);
    // No plan leaves this step out, while a plan that is present but empty clears the ports'
    // plans.
    if (save.plan) {
      if (auto s = ApplySimplePlan(st, *save.plan, changes.Created, changes.Changed); !s) return s;
    }
    if (auto s = SyncSimpleWhitelist(st, save.whitelist); !s) return s;
    auto after = st.CountEnabledPorts();
    if (!after) return core::Fail(after.error());
    // The new total is known only once the ports are written, so the check comes late and its
    // error fails the transaction. A save going from 10 to 12 enabled ports calls budget(10, 12).
    if (budget) {
      if (auto s = budget(*before, *after); !s) return s;
    }
    return st.SetSetting(store::kSettingDirectAll,
                         common::ToJSON(model::DirectAllConfig{save.direct_all}));
  });
  if (!saved) return core::Fail(saved.error());
  return changes;
}

}  // namespace simple
