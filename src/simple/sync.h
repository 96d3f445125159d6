// The one-form setup's save: the synchronisation that rewrites the records
// the form owns (the two resource pools, profile "simple-1" and its rules,
// upstreams with one simple port each, the ports' credentials and plan, the
// client whitelist) so that they match the form, over the Store contract
// alone. Each step keeps what the store knows about records the form still
// describes (IDs, status, latency, creation times) and deletes the rest;
// SaveSimpleForm runs them all in one transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "contracts/contracts.h"
#include "core/error.h"
#include "model/model.h"
#include "model/plan.h"
#include "model/simple.h"

namespace simple {

inline constexpr const char* kSimpleProfile2 = "simple-2";
inline constexpr const char* kSimpleRules2Note = "simple:rules2";
inline constexpr const char* kSimplePool1 = model::kSimplePool1;
inline constexpr const char* kSimplePool2 = model::kSimplePool2;
inline constexpr int64_t kSimpleFirstPort = 20000;

struct ParsedProxy {
  std::string host;
  std::string user;
  std::string pass;
  int64_t port = 0;
  std::string typ;
  bool operator==(const ParsedProxy&) const = default;
};

struct ParsedWhitelist {
  std::string cidr;
  std::string note;
  bool operator==(const ParsedWhitelist&) const = default;
};

// How clients of the simple ports authenticate, made from the form.
struct AuthPlan {
  bool whitelist = false;
  bool userPass = false;
  std::string mode;  // "whitelist", "userpass" or "whitelist_userpass"
  std::string user;  // trimmed
  std::string pass;  // trimmed
  bool userRandom = false;
  bool passRandom = false;
  bool operator==(const AuthPlan&) const = default;
};

std::string HostPortKey(std::string_view host, int64_t port);
// (user names random, passwords random) as the last save left them.
core::Result<std::pair<bool, bool>> LoadSimplePortRandomIntent(contracts::Store& store);
// The upstream IDs in the order of the form's lines at the last save.
core::Result<std::vector<std::string>> LoadSimpleUpstreamOrder(contracts::Store& store);

// n secure random bytes as 2n hex digits (randomToken); tests may replace it.
using TokenSource = std::function<core::Result<std::string>(size_t)>;

core::Result<std::vector<std::string>> DistinctRandom(const std::vector<std::string>& values,
                                                      std::string_view prefix, size_t n,
                                                      const TokenSource& token);
core::Result<std::vector<std::string>> FillBlanksRandom(const std::vector<std::string>& values,
                                                        std::string_view prefix, size_t n,
                                                        const TokenSource& token);
core::Result<void> SaveSimplePortRandomIntent(contracts::Store& store, bool user_random,
                                              bool pass_random);
// `count` numbers from 20000 up that are not in `taken`.
core::Result<std::vector<int64_t>> AllocateSimplePorts(size_t count, const std::set<int64_t>& taken);

core::Result<void> SyncSimpleResourcePools(contracts::Store& store, const std::vector<ParsedProxy>& pool1,
                                           const std::vector<ParsedProxy>& pool2);
core::Result<void> SyncSimpleProfiles(contracts::Store& store, const std::string& mode, bool reject,
                                      std::string_view domain1, std::string_view domain2);
struct SimpleSyncOptions {
  // Port numbers that simple ports never take (the panel's and the core's).
  std::map<int, std::string> reserved;
  TokenSource token;  // randomToken when empty
};
// What a save did to the records it owns, for its audit entry and answer.
struct SimpleUpstreamRef {
  std::string ID;
  std::string Name;
  static constexpr auto kFields =
      std::make_tuple(common::F("id", &SimpleUpstreamRef::ID), common::F("name", &SimpleUpstreamRef::Name));
  bool operator==(const SimpleUpstreamRef&) const = default;
};
struct SimplePortRef {
  std::string ID;
  int64_t PortNumber = 0;
  static constexpr auto kFields = std::make_tuple(common::F("id", &SimplePortRef::ID),
                                                  common::F("portNumber", &SimplePortRef::PortNumber));
  bool operator==(const SimplePortRef&) const = default;
};
struct SimpleChangeSet {
  std::vector<SimpleUpstreamRef> Upstreams;
  std::vector<SimplePortRef> Ports;
  static constexpr auto kFields = std::make_tuple(common::F("upstreams", &SimpleChangeSet::Upstreams),
                                                  common::F("ports", &SimpleChangeSet::Ports));
  bool empty() const { return Upstreams.empty() && Ports.empty(); }
};
struct SimpleChanges {
  SimpleChangeSet Created;
  SimpleChangeSet Changed;
  SimpleChangeSet Removed;
};
// "created=[upstream ID (name), port N] changed=[] removed=[]".
std::string DescribeSimpleChanges(const SimpleChanges& c);

// The upstreams of the input lines and one simple port each. Only records the
// form owns are written: the ports of profile "simple-1" and the upstreams a
// save created (setting "simple-upstream-owned"). A line reuses an existing
// upstream at its address (with its credentials when it carries any; a user
// name without a password keeps the stored password) and leaves one made
// elsewhere exactly as it is, so such an upstream must also have the line's
// type. Owned upstreams no line needs any more are removed unless a port of
// another profile still uses them; other profiles' ports are never touched.
// `backups` are the upstreams every simple port lists as its backups, in
// order; they are owned like the others and get no port of their own.
core::Result<SimpleChanges> SyncSimpleUpstreamsAndPorts(contracts::Store& store,
                                               const std::vector<ParsedProxy>& proxies,
                                               const AuthPlan& plan,
                                               const SimpleSyncOptions& opts,
                                               const std::vector<ParsedProxy>& backups = {});
// Gives every simple port `plan` (with its defaults spelled out; none when
// it limits nothing). Ports whose plan changed and that are in neither set
// yet are added to `changed`; `created` lists the ports the save made.
core::Result<void> ApplySimplePlan(contracts::Store& store, const model::PortPlan& plan,
                                   const SimpleChangeSet& created, SimpleChangeSet& changed);
core::Result<void> SyncSimpleWhitelist(contracts::Store& store,
                                       const std::vector<ParsedWhitelist>& entries);


// One save of the form, parsed and checked by the caller.
struct SimpleSave {
  std::vector<ParsedProxy> proxies;  // the input lines: one upstream and port each
  std::vector<ParsedProxy> backups;  // every simple port's backups, in order
  std::vector<ParsedProxy> pool1;
  std::vector<ParsedProxy> pool2;
  std::string mode;  // routing mode of the first rule list
  bool reject = false;
  std::string domain1;
  std::string domain2;
  AuthPlan auth;
  std::optional<model::PortPlan> plan;  // none: each port keeps its own
  std::vector<ParsedWhitelist> whitelist;
  bool direct_all = false;
  SimpleSyncOptions opts;
};
// Checks the number of enabled ports before and after a save (the listener
// budget); an error undoes the save.
using PortBudget = std::function<core::Result<void>(int64_t before, int64_t after)>;

// All or nothing: every step in one transaction, the budget checked on the
// result; a failure leaves the store as it was.
core::Result<SimpleChanges> SaveSimpleForm(contracts::Store& store, const SimpleSave& save,
                                           const PortBudget& budget);

}  // namespace simple
