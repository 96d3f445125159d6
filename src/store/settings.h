// The keys of the settings table and how their stored texts are read: a
// missing key, or a JSON value that does not decode, gives the default.
// Helpers over core::Store; thread-safety is the store's.
#pragma once

#include <string>

#include "common/json_read.h"
#include "core/contracts.h"

namespace store {

inline constexpr const char* kSettingInboundMode = "inbound.mode";            // "edge" | "native"
inline constexpr const char* kSettingAccessConfig = "access-config";          // {"defaultAuthMode": ...}
inline constexpr const char* kSettingSniffer = "sniffer-config";              // {"enable": bool}
inline constexpr const char* kSettingRules2 = "rules2-config";                // {"enable": bool}
inline constexpr const char* kSettingDirectAll = "direct-all-config";         // {"enable": bool}
inline constexpr const char* kSettingLocalAccess = "local-access-config";     // {"enable": bool}
inline constexpr const char* kSettingSimpleUpstreamOrder = "simple-upstream-order";  // JSON list
inline constexpr const char* kSettingSimplePortUserRandom = "simple-port-user-random";  // "true"/"false"
inline constexpr const char* kSettingSimplePortPassRandom = "simple-port-pass-random";  // "true"/"false"

// True only when the stored text is exactly "true".
inline core::Result<bool> ReadBoolSetting(core::Store& st, const std::string& key) {
  auto v = st.GetSetting(key);
  if (!v) return core::Fail(v.error());
  return v->has_value() && **v == "true";
}

// The stored JSON decoded over `def`; `def` itself when the key is missing or
// the text does not decode.
template <class T>
core::Result<T> ReadJSONSetting(core::Store& st, const std::string& key, T def) {
  auto v = st.GetSetting(key);
  if (!v) return core::Fail(v.error());
  if (!v->has_value()) return def;
  T decoded = def;
  if (!common::DecodeJSON(**v, decoded)) return def;
  return decoded;
}

}  // namespace store
