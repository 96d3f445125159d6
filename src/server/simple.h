// The one-form setup ("Cơ bản") as the panel serves it: the form document
// read back from the store and the parsing and checks of a submitted form.
// The save itself (simple/sync.h) runs over the Store contract alone.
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
#include "simple/sync.h"
#include "server/deps.h"
#include "server/http.h"

namespace server {

// The form's records and the synchronisation live in the simple package; the
// handlers use them under these names.
using simple::AuthPlan;
using simple::ParsedProxy;
using simple::ParsedWhitelist;
using simple::SimpleChanges;
using simple::SimpleChangeSet;
using simple::SimplePortRef;
using simple::SimpleSyncOptions;
using simple::SimpleUpstreamRef;
using simple::TokenSource;
using simple::kSimplePool1;
using simple::kSimplePool2;
using simple::kSimpleRules2Note;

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

bool credBearing(std::string_view auth_mode);
int64_t countLines(std::string_view text);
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

}  // namespace server
