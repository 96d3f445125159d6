/*
 * Converts the update records to and from JSON text. The decoders share one template that fills a
 * fresh record, or passes on the parse error. The request and result encoders hand ready-encoded
 * values to one layout function, so the order of the lists here is the order in the output.
 */
#include "update/formats.h"

#include "common/json_read.h"

#include <fmt/format.h>

#include <ctime>

namespace update {

namespace {

template <class T>
core::Result<T> decode(std::string_view bytes) {
  T rec;
  if (auto r = common::DecodeJSON(bytes, rec); !r) return core::Fail(r.error());
  return rec;
}

// Two-space indented object of (key, already-encoded value) pairs.
std::string indented(std::initializer_list<std::pair<std::string_view, std::string>> members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    // The separator goes in front of each member, so no comma can trail the last one.
    out += first ? "\n  " : ",\n  ";
    first = false;
    common::AppendJSONString(out, k);
    out += ": ";
    out += v;
  }
  out += "\n}";
  return out;
}

std::string str(std::string_view s) {
  std::string out;
  common::AppendJSONString(out, s);
  return out;
}

}  // namespace

core::Result<Manifest> DecodeManifest(std::string_view bytes) { return decode<Manifest>(bytes); }

core::Result<UpdateRequest> DecodeRequest(std::string_view bytes) {
  return decode<UpdateRequest>(bytes);
}

core::Result<UpdateResult> DecodeResult(std::string_view bytes) {
  return decode<UpdateResult>(bytes);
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

std::string EncodeArtifact(const Artifact& a) { return common::ToJSON(a); }

std::string RFC3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // tm counts years from 1900 and months from 0: a tm_year of 126 with a tm_mon of 0 prints as
  // 2026-01.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace update
