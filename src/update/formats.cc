#include "update/formats.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace update {

namespace json = boost::json;

namespace {

const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    case json::kind::null: return "null";
    default: return "number";
  }
}

core::Error typeError(const json::value& v, std::string_view key, std::string_view want) {
  return core::Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", kindName(v), key,
                      want);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Exact key first, else the first key equal without regard to case; null
// counts as absent.
const json::value* field(const json::object& o, std::string_view key) {
  const json::value* hit = nullptr;
  if (auto it = o.find(key); it != o.end()) {
    hit = &it->value();
  } else {
    for (const auto& kv : o) {
      if (equalFold(kv.key(), key)) {
        hit = &kv.value();
        break;
      }
    }
  }
  return hit != nullptr && hit->is_null() ? nullptr : hit;
}

core::Result<void> readString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = field(o, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return core::Fail(typeError(*v, key, "string"));
  out = std::string(v->as_string());
  return {};
}

core::Result<void> readBool(const json::object& o, std::string_view key, bool& out) {
  const json::value* v = field(o, key);
  if (v == nullptr) return {};
  if (!v->is_bool()) return core::Fail(typeError(*v, key, "bool"));
  out = v->as_bool();
  return {};
}

core::Result<void> readInt(const json::object& o, std::string_view key, int64_t& out) {
  const json::value* v = field(o, key);
  if (v == nullptr) return {};
  if (v->is_int64()) {
    out = v->as_int64();
  } else if (v->is_uint64() && v->as_uint64() <= INT64_MAX) {
    out = static_cast<int64_t>(v->as_uint64());
  } else {
    return core::Fail(typeError(*v, key, "int64"));
  }
  return {};
}

core::Result<json::object> parseObject(std::string_view bytes, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(bytes, ec);
  if (ec) return core::Failf("invalid JSON: {}", ec.message());
  if (!v.is_object()) {
    return core::Failf("json: cannot unmarshal {} into a {}", kindName(v), what);
  }
  return std::move(v.as_object());
}

// Go's HTML-safe string encoding.
void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Two-space indented object of (key, already-encoded value) pairs.
std::string indented(std::initializer_list<std::pair<std::string_view, std::string>> members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    appendString(out, k);
    out += ": ";
    out += v;
  }
  out += "\n}";
  return out;
}

std::string str(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

}  // namespace

core::Result<Manifest> DecodeManifest(std::string_view bytes) {
  auto obj = parseObject(bytes, "manifest");
  if (!obj) return core::Fail(obj.error());
  Manifest m;
  for (auto r : {readInt(*obj, "schemaVersion", m.SchemaVersion),
                 readString(*obj, "channel", m.Channel), readString(*obj, "version", m.Version),
                 readString(*obj, "publishedAt", m.PublishedAt),
                 readBool(*obj, "mandatory", m.Mandatory),
                 readString(*obj, "minUpgradeFrom", m.MinUpgradeFrom),
                 readString(*obj, "mihomoVersion", m.MihomoVersion)}) {
    if (!r) return core::Fail(r.error());
  }
  if (const json::value* notes = field(*obj, "releaseNotes")) {
    if (!notes->is_object()) return core::Fail(typeError(*notes, "releaseNotes", "map"));
    for (const auto& kv : notes->as_object()) {
      if (kv.value().is_null()) continue;
      if (!kv.value().is_string()) return core::Fail(typeError(kv.value(), "releaseNotes", "string"));
      m.ReleaseNotes[std::string(kv.key())] = std::string(kv.value().as_string());
    }
  }
  if (const json::value* arts = field(*obj, "artifacts")) {
    if (!arts->is_object()) return core::Fail(typeError(*arts, "artifacts", "map"));
    for (const auto& kv : arts->as_object()) {
      Artifact a;
      if (!kv.value().is_null()) {
        if (!kv.value().is_object()) return core::Fail(typeError(kv.value(), "artifacts", "artifact"));
        const auto& ao = kv.value().as_object();
        for (auto r : {readString(ao, "url", a.URL), readString(ao, "sha256", a.SHA256),
                       readInt(ao, "size", a.Size)}) {
          if (!r) return core::Fail(r.error());
        }
      }
      m.Artifacts[std::string(kv.key())] = std::move(a);
    }
  }
  if (const json::value* sig = field(*obj, "signature")) {
    if (!sig->is_string()) return core::Fail(typeError(*sig, "signature", "string"));
    m.Signature = std::string(sig->as_string());
  }
  return m;
}

core::Result<UpdateRequest> DecodeRequest(std::string_view bytes) {
  auto obj = parseObject(bytes, "update request");
  if (!obj) return core::Fail(obj.error());
  UpdateRequest r;
  for (auto res : {readString(*obj, "targetVersion", r.TargetVersion),
                   readString(*obj, "currentVersion", r.CurrentVersion),
                   readString(*obj, "requestedAt", r.RequestedAt),
                   readString(*obj, "nonce", r.Nonce)}) {
    if (!res) return core::Fail(res.error());
  }
  return r;
}

core::Result<UpdateResult> DecodeResult(std::string_view bytes) {
  auto obj = parseObject(bytes, "update result");
  if (!obj) return core::Fail(obj.error());
  UpdateResult r;
  for (auto res : {readString(*obj, "nonce", r.Nonce), readBool(*obj, "success", r.Success),
                   readString(*obj, "fromVersion", r.FromVersion),
                   readString(*obj, "toVersion", r.ToVersion),
                   readString(*obj, "completedAt", r.CompletedAt),
                   readString(*obj, "error", r.Error)}) {
    if (!res) return core::Fail(res.error());
  }
  return r;
}

std::string EncodeRequest(const UpdateRequest& r) {
  return indented({{"targetVersion", str(r.TargetVersion)},
                   {"currentVersion", str(r.CurrentVersion)},
                   {"requestedAt", str(r.RequestedAt)},
                   {"nonce", str(r.Nonce)}});
}

std::string EncodeResult(const UpdateResult& r) {
  return indented({{"nonce", str(r.Nonce)},
                   {"success", r.Success ? "true" : "false"},
                   {"fromVersion", str(r.FromVersion)},
                   {"toVersion", str(r.ToVersion)},
                   {"completedAt", str(r.CompletedAt)},
                   {"error", str(r.Error)}});
}

std::string EncodeArtifact(const Artifact& a) {
  std::string out = "{\"url\":";
  appendString(out, a.URL);
  out += ",\"sha256\":";
  appendString(out, a.SHA256);
  out += fmt::format(",\"size\":{}}}", a.Size);
  return out;
}

std::string RFC3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace update
