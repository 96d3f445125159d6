// The keys of the settings table and how their stored texts are read: a
// missing key, or a value that does not decode, gives the default; only a
// failing store is an error. Every reader of a setting (the generator, the
// service, the panel) goes through these, so a key and its format are
// defined once. Helpers over contracts::Store; thread-safety is the store's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json.h"
#include "common/json_read.h"
#include "contracts/contracts.h"

namespace store {

inline constexpr const char* kSettingInboundMode = "inbound.mode";            // "edge" | "native"
inline constexpr const char* kSettingAccessConfig = "access-config";          // {"defaultAuthMode": ...}
inline constexpr const char* kSettingSniffer = "sniffer-config";              // {"enable": bool}
inline constexpr const char* kSettingRules2 = "rules2-config";                // {"enable": bool}
inline constexpr const char* kSettingDirectAll = "direct-all-config";         // {"enable": bool}
inline constexpr const char* kSettingLocalAccess = "local-access-config";     // {"enable": bool}
inline constexpr const char* kSettingAccessLog = "access-log-config";         // {"enable": bool}
inline constexpr const char* kSettingPlanWebhook = "plan-webhook";            // {"url": text}
inline constexpr const char* kSettingSimpleUpstreamOrder = "simple-upstream-order";  // JSON list
// JSON list: the upstreams a simple-form save created, the only ones a later
// save may remove.
inline constexpr const char* kSettingSimpleUpstreamOwned = "simple-upstream-owned";
inline constexpr const char* kSettingSimplePortUserRandom = "simple-port-user-random";  // "true"/"false"
inline constexpr const char* kSettingSimplePortPassRandom = "simple-port-pass-random";  // "true"/"false"
// JSON list of {"id","name"}: upstreams deleted while ports still named them,
// so that those ports can say which upstream they lost.
inline constexpr const char* kSettingDeletedUpstreams = "deleted-upstreams";
// The metrics endpoint's bearer token, sealed like the proxy passwords.
inline constexpr const char* kSettingMetricsToken = "metrics-token";
// model::HealthCheckConfig: probe target, interval, timeout, hold-down.
inline constexpr const char* kSettingHealthCheck = "health-check-config";
// JSON object port ID -> upstream ID: which listed upstream carries each port
// whose primary has failed. Written only by the health monitor.
inline constexpr const char* kSettingFailoverActive = "failover-active";
// JSON object port ID -> model::kHold*: the ports whose plans hold them back
// in the core's configuration. Written only by the plan keeper.
inline constexpr const char* kSettingPlanHeld = "plan-held";

inline constexpr std::string_view kInboundModeEdge = "edge";
inline constexpr std::string_view kInboundModeNative = "native";

// The stored text of a boolean setting.
inline const char* BoolSettingText(bool v) { return v ? "true" : "false"; }

// True only when the stored text is exactly "true".
inline core::Result<bool> ReadBoolSetting(contracts::Store& st, const std::string& key) {
  auto v = st.GetSetting(key);
  if (!v) return core::Fail(v.error());
  return v->has_value() && **v == "true";
}

// The stored JSON decoded over `def`; `def` itself when the key is missing or
// the text does not decode.
template <class T>
core::Result<T> ReadJSONSetting(contracts::Store& st, const std::string& key, T def) {
  auto v = st.GetSetting(key);
  if (!v) return core::Fail(v.error());
  if (!v->has_value()) return def;
  T decoded = def;
  if (!common::DecodeJSON(**v, decoded)) return def;
  return decoded;
}

namespace detail {
struct EnableFlag {
  bool Enable = false;
  static constexpr auto kFields = std::make_tuple(common::F("enable", &EnableFlag::Enable));
};
}  // namespace detail

// The "enable" member of an {"enable": bool} setting; false by default.
inline core::Result<bool> ReadEnableSetting(contracts::Store& st, const std::string& key) {
  auto v = ReadJSONSetting(st, key, detail::EnableFlag{});
  if (!v) return core::Fail(v.error());
  return v->Enable;
}

// The stored form of kSettingAccessConfig.
struct AccessConfig {
  std::string DefaultAuthMode;
  static constexpr auto kFields =
      std::make_tuple(common::F("defaultAuthMode", &AccessConfig::DefaultAuthMode));
};

// The auth mode new ports get when none is asked for: "whitelist" unless the
// operator chose another.
inline core::Result<std::string> ReadDefaultAuthMode(contracts::Store& st) {
  auto v = ReadJSONSetting(st, kSettingAccessConfig, AccessConfig{});
  if (!v) return core::Fail(v.error());
  if (v->DefaultAuthMode.empty()) return std::string(model::kAuthWhitelist);
  return std::move(v->DefaultAuthMode);
}

// The stored inbound mode when it is one the service knows; nullopt when it
// is missing or anything else (the caller's own choice then stands).
inline core::Result<std::optional<std::string>> ReadInboundMode(contracts::Store& st) {
  auto v = st.GetSetting(kSettingInboundMode);
  if (!v) return core::Fail(v.error());
  if (v->has_value() && (**v == kInboundModeEdge || **v == kInboundModeNative)) return *v;
  return std::optional<std::string>();
}

}  // namespace store
