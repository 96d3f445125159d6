// JSON output with the byte layout of Go's encoding/json, and field tables that
// drive one writer and one reader per record. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace common {

// Appends JSON tokens to a string. Commas between members/elements are placed
// automatically; callers only open, name and close.
class JsonWriter {
 public:
  void BeginObject() { sep(); out_.push_back('{'); first_ = true; }
  void EndObject() { out_.push_back('}'); first_ = false; }
  void BeginArray() { sep(); out_.push_back('['); first_ = true; }
  void EndArray() { out_.push_back(']'); first_ = false; }
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Double(double v);
  void Null();
  // Inserts already-encoded JSON as one value.
  void Raw(std::string_view json);

  // Pre-sizes the output for large documents (saves regrowing copies).
  void Reserve(size_t n) { out_.reserve(n); }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  // A comma goes before every token except the first of a container, the
  // first at top level, and a value that follows its key.
  void sep() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  std::string out_;
  bool first_ = true;
};

// Appends s as a JSON string literal, escaped as Go does: <, > and & as \u003c,
// \u003e and \u0026, U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);
// Go's float64 encoding: shortest text, 'e' form outside [1e-6, 1e21).
void AppendJSONDouble(std::string& out, double v);

// One entry of a record's field table.
template <class T, class M>
struct Field {
  const char* key;
  M T::*ptr;
  bool omitempty;
};

template <class T, class M>
constexpr Field<T, M> F(const char* key, M T::*ptr) { return {key, ptr, false}; }
template <class T, class M>
constexpr Field<T, M> FOmit(const char* key, M T::*ptr) { return {key, ptr, true}; }

// A record is JSON-mapped when it has `static constexpr auto kFields` (a tuple of Field).
template <class T>
concept JsonRecord = requires { T::kFields; };

template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class T> struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class M>
bool IsEmptyValue(const M& v) {
  if constexpr (std::is_same_v<M, std::string>) return v.empty();
  else if constexpr (std::is_same_v<M, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<M>) return v == 0;
  else if constexpr (IsOptional<M>::value) return !v.has_value();
  else if constexpr (IsVector<M>::value || IsStringMap<M>::value) return v.empty();
  else return false;  // records are never empty, as in Go
}

template <class T> void WriteJSON(JsonWriter& w, const T& rec);

template <class M>
void WriteJSONValue(JsonWriter& w, const M& v) {
  if constexpr (std::is_same_v<M, std::string>) w.String(v);
  else if constexpr (std::is_same_v<M, bool>) w.Bool(v);
  else if constexpr (std::is_floating_point_v<M>) w.Double(v);
  else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) w.Int(v);
  else if constexpr (std::is_integral_v<M>) w.Uint(v);
  else if constexpr (IsOptional<M>::value) {
    if (v) WriteJSONValue(w, *v); else w.Null();
  } else if constexpr (IsVector<M>::value) {
    w.BeginArray();
    for (const auto& e : v) WriteJSONValue(w, e);
    w.EndArray();
  } else if constexpr (IsStringMap<M>::value) {
    w.BeginObject();  // std::map iterates in key order, as Go sorts map keys
    for (const auto& [k, e] : v) { w.Key(k); WriteJSONValue(w, e); }
    w.EndObject();
  } else {
    WriteJSON(w, v);
  }
}

template <class T>
void WriteJSON(JsonWriter& w, const T& rec) {
  static_assert(JsonRecord<T>, "record has no field table");
  w.BeginObject();
  std::apply([&](const auto&... f) {
    auto one = [&](const auto& fld) {
      const auto& v = rec.*(fld.ptr);
      if (fld.omitempty && IsEmptyValue(v)) return;
      w.Key(fld.key);
      WriteJSONValue(w, v);
    };
    (one(f), ...);
  }, T::kFields);
  w.EndObject();
}

// The encoded record (or list of records) as Go's json.Marshal would give it.
template <class T>
std::string ToJSON(const T& v) {
  JsonWriter w;
  WriteJSONValue(w, v);
  return w.Take();
}

}  // namespace common
