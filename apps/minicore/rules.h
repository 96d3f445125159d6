// Routing: outbounds (DIRECT, REJECT, upstream proxies, round-robin groups),
// rule providers and the router that matches a connection's metadata against
// rules and sub-rules. Built by core.cc on every configuration apply; used from
// the event-loop thread only (providers are swapped in place on reload).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/net.h"
#include "config.h"
#include "core/error.h"

namespace minicore {

// What rules see of a connection.
struct Metadata {
  std::string host;        // destination name ("" for IP destinations)
  std::string sniff_host;  // name found by the sniffer
  std::optional<common::IPAddr> dst_ip;
  uint16_t dst_port = 0;
  std::string inbound_user;
  std::string inbound_name;
  std::string network = "tcp";
  // Filled by the caller after Router::Match asked for name resolution.
  bool resolve_done = false;
  std::optional<common::IPAddr> resolved_ip;
  // The top-level rule matching starts at: Decision::resume_at of the pass
  // that asked for resolution.
  size_t resume_at = 0;

  // The name domain rules test: the sniffed one when present.
  const std::string& RuleHost() const { return sniff_host.empty() ? host : sniff_host; }
};

class Outbound {
 public:
  enum class Kind { kDirect, kReject, kHttp, kSocks5, kGroup };
  Kind kind = Kind::kDirect;
  std::string name;
  ProxyConf proxy;                     // kHttp, kSocks5
  std::vector<const Outbound*> members;  // kGroup, owned by the router

  // Resolves groups down to the outbound that carries the bytes; `chain`
  // receives that outbound first and each enclosing group after it.
  const Outbound* Pick(std::vector<std::string>& chain) const;

 private:
  mutable size_t next_ = 0;
};

struct ProviderData;

// One file rule provider. Reload swaps its content; routers built later share
// the same object when name, behaviour and path are unchanged.
class RuleProvider {
 public:
  RuleProvider(std::string name, std::string behavior, std::string path);
  ~RuleProvider();
  const std::string& Name() const { return name_; }
  const std::string& Behavior() const { return behavior_; }
  const std::string& Path() const { return path_; }

  // Reads and parses the file. On failure the previous content stays.
  core::Result<void> Load();
  bool Match(const Metadata& m, bool& need_resolve) const;
  size_t Count() const;

 private:
  std::string name_, behavior_, path_;
  std::string loaded_text_;
  std::shared_ptr<const ProviderData> data_;
};

// Parses provider file text: "payload:" (or "rules:") first, then one list
// item per line. Exposed for tests.
// `name` only labels warnings about skipped lines.
core::Result<std::shared_ptr<const ProviderData>> ParseProviderText(std::string_view behavior,
                                                                    std::string_view text,
                                                                    const std::string& name = "");
bool ProviderDataMatch(const ProviderData& d, const Metadata& m, bool& need_resolve);
size_t ProviderDataCount(const ProviderData& d);

class Rule;

struct Decision {
  const Outbound* outbound = nullptr;  // null when need_resolve
  std::string rule;                    // "SubRules", "Match", "RuleSet", ... or "" in direct mode
  std::string payload;
  bool need_resolve = false;  // set Metadata::resolved_ip / resolve_done and match again
  size_t resume_at = 0;       // with need_resolve: the rule to resume at (Metadata::resume_at)
};

struct RouterOptions {
  std::string home_dir;  // relative provider paths resolve against it
  bool load_providers = true;
  // Providers of the previous router, reused when unchanged.
  const std::map<std::string, std::shared_ptr<RuleProvider>>* previous = nullptr;
};

class Router {
 public:
  ~Router();
  // Builds outbounds, providers and rules; texts of rule errors name the list,
  // the index and the line, like "rules[3] [LINE] error: proxy [x] not found".
  static core::Result<std::shared_ptr<Router>> Build(const Config& c, const RouterOptions& o);

  Decision Match(const Metadata& m) const;
  const Outbound* Find(std::string_view name) const;
  const std::map<std::string, std::shared_ptr<RuleProvider>>& Providers() const {
    return providers_;
  }

 private:
  Router() = default;
  bool direct_mode_ = false;
  std::vector<std::unique_ptr<Outbound>> outbounds_;
  std::unordered_map<std::string, const Outbound*> by_name_;
  std::map<std::string, std::shared_ptr<RuleProvider>> providers_;
  std::vector<std::unique_ptr<Rule>> rules_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Rule>>> sub_rules_;
  friend class RouterBuilder;
};

// Resolves a provider path against the home directory and refuses one that
// leaves it (after removing "." and ".." lexically).
core::Result<std::string> ResolveProviderPath(const std::string& home, const std::string& path);

}  // namespace minicore
