/*
 * Holds the parts of the JSON reader that need no templates: parsing text, looking up members and
 * wording type errors.
 */
#include "common/json_read.h"

#include <strings.h>

namespace common {
namespace jsondetail {

core::Error TypeError(const boost::json::value& v, std::string_view field, std::string_view want) {
  if (field.empty()) {
    return core::Errorf("json: cannot unmarshal {} into value of type {}", KindName(v), want);
  }
  return core::Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", KindName(v), field,
                      want);
}

const boost::json::value* FindKey(const boost::json::object& o, std::string_view key) {
  // An exact match wins wherever it stands; only then does the first key equal but for ASCII case
  // count. Comparing sizes first stops a mere prefix from matching.
  if (auto it = o.find(key); it != o.end()) return &it->value();
  for (const auto& kv : o) {
    if (kv.key().size() == key.size() &&
        strncasecmp(kv.key().data(), key.data(), key.size()) == 0) {
      return &kv.value();
    }
  }
  return nullptr;
}

}  // namespace jsondetail

core::Result<boost::json::value> ParseJSON(std::string_view text) {
  boost::json::error_code ec;
  // With ec passed, syntax errors are reported through it instead of thrown.
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return core::Failf("invalid JSON: {}", ec.message());
  return v;
}

}  // namespace common
