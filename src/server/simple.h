// The one-form setup ("Cơ bản"): the form document read back from the store,
// the parsing and checks of a submitted form, and the synchronisation that
// rewrites the records the form owns (pools, profile "simple-1" and its rules,
// upstreams with one simple port each, credentials, whitelist).
// Called by the panel handlers on the request pool; everything goes through
// the Store contract, so a save is made atomic by running it in Transact.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/net.h"
#include "contracts/contracts.h"
#include "model/simple.h"
#include "server/deps.h"
#include "server/http.h"

namespace server {

inline constexpr const char* kSimpleProfile2 = "simple-2";
inline constexpr const char* kSimpleRules2Note = "simple:rules2";
inline constexpr const char* kSimplePool1 = model::kSimplePool1;
inline constexpr const char* kSimplePool2 = model::kSimplePool2;
inline constexpr int64_t kSimpleFirstPort = 20000;

// The form, as answered by GET and sent by POST.
struct SimpleConfig {
  std::string InputProxy;
  std::string InputType;
  // Upstreams (one per line, of InputType) that every simple port falls back
  // to, in order, while its own fails its health checks.
  std::string BackupProxy;
  std::string OutputProxy;
  bool Rules2Enabled = false;
  bool DirectAll = false;
  std::string Domain1;
  std::string Mode1;
  std::string Domain2;
  bool IsReject = false;
  std::string Resource;
  std::string ResourceType;
  std::string Resource2;
  std::string Resource2Type;
  std::string Whitelist;
  bool IPAuthEnabled = false;
  bool PortAuthEnabled = false;
  std::string PortUsername;
  std::string PortPassword;
  bool PortUserRandom = false;
  bool PortPassRandom = false;
  bool PortAuthConfigured = false;
  // The plan every simple port has; left out when they differ or have none.
  // Sent, it goes to every simple port, those the save creates included, and
  // {} takes their plans off; left out of a save, each port keeps its own.
  std::optional<model::PortPlan> Plan;

  static constexpr auto kFields = std::make_tuple(
      common::F("inputProxy", &SimpleConfig::InputProxy),
      common::F("inputType", &SimpleConfig::InputType),
      common::F("backupProxy", &SimpleConfig::BackupProxy),
      common::F("outputProxy", &SimpleConfig::OutputProxy),
      common::F("rules2Enabled", &SimpleConfig::Rules2Enabled),
      common::F("directAll", &SimpleConfig::DirectAll),
      common::F("domain1", &SimpleConfig::Domain1), common::F("mode1", &SimpleConfig::Mode1),
      common::F("domain2", &SimpleConfig::Domain2),
      common::F("isReject", &SimpleConfig::IsReject),
      common::F("resource", &SimpleConfig::Resource),
      common::F("resourceType", &SimpleConfig::ResourceType),
      common::F("resource2", &SimpleConfig::Resource2),
      common::F("resource2Type", &SimpleConfig::Resource2Type),
      common::F("whitelist", &SimpleConfig::Whitelist),
      common::F("ipAuthEnabled", &SimpleConfig::IPAuthEnabled),
      common::F("portAuthEnabled", &SimpleConfig::PortAuthEnabled),
      common::F("portUsername", &SimpleConfig::PortUsername),
      common::F("portPassword", &SimpleConfig::PortPassword),
      common::F("portUserRandom", &SimpleConfig::PortUserRandom),
      common::F("portPassRandom", &SimpleConfig::PortPassRandom),
      common::F("portAuthConfigured", &SimpleConfig::PortAuthConfigured),
      common::FOmit("plan", &SimpleConfig::Plan));
};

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

// Label and Note are the service's own words; Kind (and Iface for the
// server's addresses) let a client word the suggestion itself.
struct IPSuggestion {
  std::string CIDR;
  std::string Label;
  std::string Note;
  std::string Kind;  // "client_lan", "client_public", "server_ip", "server_lan"
  std::string Iface;
  static constexpr auto kFields = std::make_tuple(
      common::F("cidr", &IPSuggestion::CIDR), common::F("label", &IPSuggestion::Label),
      common::F("note", &IPSuggestion::Note), common::F("kind", &IPSuggestion::Kind),
      common::FOmit("iface", &IPSuggestion::Iface));
  bool operator==(const IPSuggestion&) const = default;
};

// One address of a network interface of this server.
struct IfaceAddr {
  std::string name;
  bool up = false;
  bool loopback = false;
  common::IPAddr ip;
  int prefix = -1;  // length of the netmask; -1 when it is not a prefix
};

// ---- reading the form back ----

std::string hostPortKey(std::string_view host, int64_t port);
bool credBearing(std::string_view auth_mode);
int64_t countLines(std::string_view text);
// (user names random, passwords random) as the last save left them.
core::Result<std::pair<bool, bool>> loadSimplePortRandomIntent(contracts::Store& store);
core::Result<std::vector<std::string>> loadSimpleUpstreamOrder(contracts::Store& store);
// An upstream as a form line. The password is never shown: a line with a
// user name and an empty password keeps the stored one when saved.
std::string simpleUpstreamLine(const model::Upstream& u);
// (whitelist on, user/password on) as the simple ports show them.
std::pair<bool, bool> simpleAuthState(const std::vector<model::Port>& ports);
std::string sharedValue(const std::vector<std::string>& values);
// (user name, password) shared by every credential-bearing simple port.
std::pair<std::string, std::string> simpleSharedCreds(const std::vector<model::Port>& ports);
// (first list, second list) of the rules of "simple-1", joined by line feeds.
core::Result<std::pair<std::string, std::string>> simpleDomainSets(contracts::Store& store);
core::Result<SimpleConfig> buildSimpleConfig(const Env& env, const Request& r);

// The interfaces' addresses (getifaddrs); empty when they cannot be listed.
std::vector<IfaceAddr> listInterfaceAddrs();
std::vector<IPSuggestion> buildIPSuggestions(const Request& r,
                                             const std::vector<common::IPNet>& trusted,
                                             const std::vector<IfaceAddr>& ifaces);

// ---- parsing a submitted form ----

template <class T>
struct ParsedLines {
  std::vector<T> items;
  std::vector<int64_t> bad;  // line numbers, counting empty lines, from 1
  // Why the first bad line that parsed was refused ("dòng N: ..."), if any.
  std::string why;
};
ParsedLines<ParsedProxy> parseProxyList(std::string_view text, const std::string& typ);
ParsedLines<ParsedWhitelist> parseWhitelist(std::string_view text);
// "bypass_list" for empty text; nullopt for an unknown mode.
std::optional<std::string> normalizeMode(std::string_view mode);
// (user name, password) of the first "simple-1" port that has both.
std::pair<std::string, std::string> currentSimpleAccount(contracts::Store& store);
core::Result<AuthPlan> resolveAuthPlan(contracts::Store& store, const SimpleConfig& form);

// ---- synchronisation ----

// n secure random bytes as 2n hex digits (randomToken); tests may replace it.
using TokenSource = std::function<core::Result<std::string>(size_t)>;

core::Result<std::vector<std::string>> distinctRandom(const std::vector<std::string>& values,
                                                      std::string_view prefix, size_t n,
                                                      const TokenSource& token);
core::Result<std::vector<std::string>> fillBlanksRandom(const std::vector<std::string>& values,
                                                        std::string_view prefix, size_t n,
                                                        const TokenSource& token);
std::string boolSetting(bool flag);
core::Result<void> saveSimplePortRandomIntent(contracts::Store& store, bool user_random,
                                              bool pass_random);
// `count` numbers from 20000 up that are not in `taken`.
core::Result<std::vector<int64_t>> allocateSimplePorts(size_t count, const std::set<int64_t>& taken);

core::Result<void> syncSimpleResourcePools(contracts::Store& store, const std::vector<ParsedProxy>& pool1,
                                           const std::vector<ParsedProxy>& pool2);
core::Result<void> syncSimpleProfiles(contracts::Store& store, const std::string& mode, bool reject,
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
std::string describeSimpleChanges(const SimpleChanges& c);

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
core::Result<SimpleChanges> syncSimpleUpstreamsAndPorts(contracts::Store& store,
                                               const std::vector<ParsedProxy>& proxies,
                                               const AuthPlan& plan,
                                               const SimpleSyncOptions& opts,
                                               const std::vector<ParsedProxy>& backups = {});
// Gives every simple port `plan` (with its defaults spelled out; none when
// it limits nothing). Ports whose plan changed and that are in neither set
// yet are added to `changed`; `created` lists the ports the save made.
core::Result<void> applySimplePlan(contracts::Store& store, const model::PortPlan& plan,
                                   const SimpleChangeSet& created, SimpleChangeSet& changed);
core::Result<void> syncSimpleWhitelist(contracts::Store& store,
                                       const std::vector<ParsedWhitelist>& entries);

}  // namespace server
