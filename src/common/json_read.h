// Decoding JSON into records with Go's encoding/json rules: unknown keys are
// ignored, keys match exactly or else case-insensitively, a missing key keeps
// the value already in the record ("decode over"), null leaves a value alone.
// Includes Boost.JSON: only translation units that decode should include it.
#pragma once

#include <boost/json.hpp>
#include <string_view>

#include "common/json.h"
#include "core/error.h"

namespace common {

namespace jsondetail {

// Boost.JSON has separate kinds for int64, uint64 and double; all three fall to the default and
// read as "number" in errors.
inline const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    case boost::json::kind::null: return "null";
    default: return "number";
  }
}

core::Error TypeError(const boost::json::value& v, std::string_view field, std::string_view want);

// The result points into o, so it is valid only while o lives unchanged; null means no key
// matched.
const boost::json::value* FindKey(const boost::json::object& o, std::string_view key);

}  // namespace jsondetail

// Declared ahead because ReadJSONValue and ReadJSON call each other for nested records.
template <class T>
core::Result<void> ReadJSON(const boost::json::value& v, T& rec, std::string_view field = "");

// Picks one branch at compile time from M and recurses for elements. `field` only feeds error
// texts: list and map elements pass on the name of the field that holds them, while a nested
// record's fields use their own keys.
template <class M>
core::Result<void> ReadJSONValue(const boost::json::value& v, M& out, std::string_view field) {
  using jsondetail::TypeError;
  // Null empties an optional and leaves other types as they are, with success. Inside a list the
  // item is freshly made, so [1,null] read into integers gives 1 and 0.
  if (v.is_null()) {
    if constexpr (IsOptional<M>::value) out.reset();
    return {};
  }
  if constexpr (std::is_same_v<M, std::string>) {
    if (!v.is_string()) return core::Fail(TypeError(v, field, "string"));
    out.assign(v.get_string().data(), v.get_string().size());
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!v.is_bool()) return core::Fail(TypeError(v, field, "bool"));
    out = v.get_bool();
  } else if constexpr (std::is_floating_point_v<M>) {
    if (v.is_double()) out = v.get_double();
    else if (v.is_int64()) out = static_cast<M>(v.get_int64());
    else if (v.is_uint64()) out = static_cast<M>(v.get_uint64());
    else return core::Fail(TypeError(v, field, "float64"));
  } else if constexpr (std::is_integral_v<M>) {
    // A number written with a fraction or exponent is parsed as a double, so 1.0 is refused here;
    // so is anything above INT64_MAX.
    if (v.is_int64()) out = static_cast<M>(v.get_int64());
    else if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX))
      out = static_cast<M>(v.get_uint64());
    else return core::Fail(TypeError(v, field, "int64"));
  } else if constexpr (IsOptional<M>::value) {
    // Starting from the present value lets a partial object update an optional record: if it holds
    // a=1, b=2, then {"b":3} gives a=1, b=3. If reading fails, `out` keeps its old value.
    typename M::value_type inner{};
    if (out) inner = *out;
    if (auto r = ReadJSONValue(v, inner, field); !r) return r;
    out = std::move(inner);
  } else if constexpr (IsVector<M>::value) {
    if (!v.is_array()) return core::Fail(TypeError(v, field, "array"));
    // Built aside, so a bad element leaves `out` untouched. On success the old list is replaced,
    // not extended, and no item inherits values from the old elements.
    M list;
    for (const auto& e : v.get_array()) {
      typename M::value_type item{};
      if (auto r = ReadJSONValue(e, item, field); !r) return r;
      list.push_back(std::move(item));
    }
    out = std::move(list);
  } else if constexpr (IsStringMap<M>::value) {
    if (!v.is_object()) return core::Fail(TypeError(v, field, "object"));
    // Maps merge instead: keys absent from the JSON stay, and a key that is present gets a wholly
    // new value. Entries read before a failing one remain in `out`.
    for (const auto& kv : v.get_object()) {
      typename M::mapped_type item{};
      if (auto r = ReadJSONValue(kv.value(), item, field); !r) return r;
      out[std::string(kv.key())] = std::move(item);
    }
  } else {
    return ReadJSON(v, out, field);
  }
  return {};
}

template <class T>
core::Result<void> ReadJSON(const boost::json::value& v, T& rec, std::string_view field) {
  static_assert(JsonRecord<T>, "record has no field table");
  if (!v.is_object()) return core::Fail(jsondetail::TypeError(v, field, "object"));
  const auto& obj = v.get_object();
  core::Result<void> res;
  // Fields are read in table order, and the first error makes the remaining ones skip. Those
  // already read keep their new values, so a caller that needs all or nothing must decode into a
  // copy.
  std::apply([&](const auto&... f) {
    auto one = [&](const auto& fld) {
      if (!res) return;
      if (const auto* fv = jsondetail::FindKey(obj, fld.key)) {
        res = ReadJSONValue(*fv, rec.*(fld.ptr), fld.key);
      }
    };
    (one(f), ...);
  }, T::kFields);
  return res;
}

// Parses text and decodes it over `rec`. Errors: "invalid JSON: ..." for
// syntax, "json: cannot unmarshal ..." for type mismatches.
core::Result<boost::json::value> ParseJSON(std::string_view text);

// Goes through ReadJSONValue, so T may also be a list or map, and a top-level null succeeds
// without changing rec. A syntax error returns before rec is touched.
template <class T>
core::Result<void> DecodeJSON(std::string_view text, T& rec) {
  auto v = ParseJSON(text);
  if (!v) return core::Fail(v.error());
  return ReadJSONValue(*v, rec, "");
}

}  // namespace common
