// Update check and apply, panel side: reads the release manifest from the
// update host, hands a request file over to the root-run updater and reads
// back its result. The service never installs anything itself. The state
// store and the manifest cache are one per Api, each behind its own lock held
// only to copy fields.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "common/json_read.h"
#include "common/log.h"
#include "common/text.h"
#include "core/mutex.h"
#include "server/api.h"
#include "server/jobs.h"
#include "server/util.h"
#include "update/files.h"
#include "update/formats.h"
#include "update/http.h"
#include "update/semver.h"
#include "update/settings.h"
#include "update/signature.h"

namespace server {

namespace {

// Check and apply share the cached manifest, so an apply within 90 seconds of the fetch is
// compared with the same manifest a check reported. A release published in between is not seen
// until the entry expires.
constexpr auto kManifestCacheTTL = std::chrono::seconds(90);

// In-memory view of the hand-over, starting at "idle" in each new process. The status route uses
// it only when neither a request file nor a readable result file exists.
struct UpdateState {
  std::string state = "idle";
  double progress = 0;
  std::string error;
  std::string version;
};

class UpdateStateStore {
 public:
  void set(std::string state, std::string error, std::string version, double progress) {
    core::MutexLock lock(mu_);
    // The parameters come in a different order from the fields, so the initializer must follow the
    // struct: state, progress, error, version.
    s_ = {std::move(state), progress, std::move(error), std::move(version)};
  }
  UpdateState get() const {
    core::MutexLock lock(mu_);
    return s_;
  }
  // Moves to "downloading" when no hand-over is under way; false otherwise.
  bool begin(const std::string& version) {
    // Test and change happen under one lock, so of two apply requests arriving together only one
    // gets true. A get() followed by a set() would let both through.
    core::MutexLock lock(mu_);
    if (s_.state != "idle" && s_.state != "error" && s_.state != "complete") return false;
    s_ = {"downloading", 0, "", version};
    return true;
  }

 private:
  mutable core::Mutex mu_;
  UpdateState s_ QL_GUARDED_BY(mu_);
};

struct CachedManifest {
  update::Manifest manifest;
  std::string raw;
};

// Shared by the three routes and by queued jobs through a shared_ptr. The URL and the key are read
// once, at construction, and stay unlocked because nothing here writes them afterwards.
struct UpdateCtx {
  UpdateStateStore state;
  core::Mutex cache_mu;
  std::optional<CachedManifest> cache QL_GUARDED_BY(cache_mu);
  std::chrono::steady_clock::time_point fetched_at QL_GUARDED_BY(cache_mu);
  std::string manifest_url = update::ManifestURL();
  std::string pubkey_hex = update::ManifestPublicKeyHex();

  std::optional<CachedManifest> getCachedManifest() {
    core::MutexLock lock(cache_mu);
    // The steady clock keeps the age right when the wall clock is changed. An entry exactly 90
    // seconds old still counts, and the caller gets a copy it can use without the lock.
    if (cache && std::chrono::steady_clock::now() - fetched_at <= kManifestCacheTTL) return cache;
    return std::nullopt;
  }
  void setCachedManifest(CachedManifest m) {
    core::MutexLock lock(cache_mu);
    cache = std::move(m);
    fetched_at = std::chrono::steady_clock::now();
  }
};

void printLine(const std::string& line) {
  // Flushed at once because stdout is fully buffered when it is a pipe or a file, which would hold
  // the line back.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

core::Result<void> verifyManifestSignature(const UpdateCtx& u, std::string_view raw,
                                           const std::optional<std::string>& sig) {
  auto r = update::VerifyManifestSignature(raw, sig, u.pubkey_hex);
  if (!r) return core::Fail(r.error());
  if (*r == update::SigCheck::kUnsigned) {
    printLine("[update] CẢNH BÁO: manifest chưa có chữ ký — tiếp tục mà không xác minh mật mã");
  } else if (*r == update::SigCheck::kKeyMissing) {
    printLine("[update] CẢNH BÁO: manifest có chữ ký nhưng chưa cấu hình khóa công khai — bỏ qua xác minh");
  }
  return {};
}

// Decoding comes first because the signature is a field of the manifest itself. The check then
// runs over the raw bytes as received, not over a re-encoded form, so raw must be passed on
// unchanged.
core::Result<update::Manifest> validateManifest(const UpdateCtx& u, std::string_view raw) {
  auto m = update::DecodeManifest(raw);
  if (!m) return core::Fail(core::Wrap("giải mã manifest", m.error()));
  if (m->SchemaVersion != 1) {
    return core::Failf("schema manifest không hỗ trợ: {} (cần 1)", m->SchemaVersion);
  }
  if (auto s = verifyManifestSignature(u, raw, m->Signature); !s) return core::Fail(s.error());
  return m;
}

// The client for the manifest: 30 seconds overall, no redirects followed.
update::HttpClient manifestClient() {
  update::HttpClient c;
  c.timeout = std::chrono::seconds(30);
  return c;
}

core::Result<update::Manifest> fetchManifest(UpdateCtx& u) {
  // The cache lock is released before the download starts, so a slow host never blocks other users
  // of the cache. Two requests that both miss may each download, and the later one to finish
  // replaces the entry.
  if (auto c = u.getCachedManifest()) return c->manifest;
  if (auto host = update::UpdateHost(u.manifest_url); !host) return core::Fail(host.error());
  auto got = update::HttpGetBody(manifestClient(), u.manifest_url, update::kManifestMaxBytes);
  if (!got) return core::Fail(got.error());
  // Since the client follows no redirects, a 301 or 302 also ends here as an error.
  if (got->status != 200) return core::Failf("HTTP {} từ URL manifest", got->status);
  auto m = validateManifest(u, got->body);
  if (!m) return core::Fail(m.error());
  // Reached only after validation, so failures are never cached and the next call tries again. The
  // body may be moved now because validateManifest, which read it through a view, has returned.
  u.setCachedManifest({*m, std::move(got->body)});
  return m;
}

std::string currentVersion(const Env& env) {
  return env.deps.Version.empty() ? std::string("dev") : env.deps.Version;
}

std::string dataPath(const Env& env, std::string_view name) {
  return env.deps.Cfg.DataDir + "/" + std::string(name);
}

// Uses lstat, so a symbolic link counts as existing even when its target is missing.
bool pathExists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

Response handleUpdateCheck(const Env& env, UpdateCtx& u, Request& r) {
  auto m = fetchManifest(u);
  if (!m) return errorResponse(502, ErrCode::kUpdateUnreachable, "không truy cập được máy chủ cập nhật: " + m.error().Text());
  const std::string current = currentVersion(env);
  const bool dev = current == "dev";
  const update::Artifact* art = m->Find(update::kArtifactName);
  // A dev build has no version to compare, so it is never offered an update, yet can_upgrade below
  // stays true for it.
  const bool newer = !dev && update::semverGT(m->Version, current);
  // The minimum itself is allowed: with MinUpgradeFrom 1.5.0, a panel at 1.5.0 may upgrade and one
  // at 1.4.9 may not.
  const bool can_upgrade =
      m->MinUpgradeFrom.empty() || dev || !update::semverLT(current, m->MinUpgradeFrom);
  std::string notes;
  if (auto it = m->ReleaseNotes.find("vi"); it != m->ReleaseNotes.end()) notes = it->second;
  // Tests the text rather than the key, so a "vi" entry that is present but empty also falls back
  // to "en".
  if (notes.empty()) {
    if (auto it = m->ReleaseNotes.find("en"); it != m->ReleaseNotes.end()) notes = it->second;
  }
  // Any difference from the pinned version counts, older or newer, and the result does not depend
  // on whether the panel itself has an update.
  const bool core_update = !m->MihomoVersion.empty() && m->MihomoVersion != update::kPinnedMihomoVersion;
  if (m->Mandatory) {
    audit(env, r, "update.mandatory_flag_received",
          fmt::format("version={} publishedAt={}", m->Version, m->PublishedAt));
  }
  common::JsonWriter j;
  j.BeginObject();
  j.Key("currentVersion");
  j.String(current);
  j.Key("latestVersion");
  j.String(m->Version);
  j.Key("updateAvailable");
  // A newer version without an artifact under the expected name is not reported as available,
  // though latestVersion still shows it.
  j.Bool(newer && art != nullptr);
  j.Key("mandatory");
  j.Bool(m->Mandatory);
  j.Key("canUpgrade");
  j.Bool(can_upgrade);
  if (!m->MinUpgradeFrom.empty()) {
    j.Key("minUpgradeFrom");
    j.String(m->MinUpgradeFrom);
  }
  j.Key("publishedAt");
  j.String(m->PublishedAt);
  j.Key("releaseNotes");
  j.String(notes);
  if (art != nullptr && newer) {
    j.Key("artifact");
    j.Raw(update::EncodeArtifact(*art));
  }
  j.Key("mihomoVersion");
  j.String(m->MihomoVersion);
  j.Key("mihomoNeedsUpdate");
  j.Bool(core_update);
  j.EndObject();
  Response w;
  writeJSONRaw(w, 200, j.Take());
  return w;
}

// The background hand-over: every failure ends in the "error" state.
void runUpdate(const Env& env, UpdateCtx& u, const update::Manifest& m, const std::string& target,
               const std::string& nonce, const std::string& current) {
  // Clears version and progress along with setting the message. The "error" state also lets
  // begin() accept the next apply.
  auto fail = [&](std::string msg) { u.state.set("error", std::move(msg), "", 0); };
  const update::Artifact* art = m.Find(update::kArtifactName);
  if (art == nullptr) return fail("manifest thiếu artifact quenlar-linux-amd64");
  if (art->URL.empty() || art->SHA256.empty()) {
    return fail("artifact trong manifest thiếu url hoặc sha256");
  }
  ::unlink(dataPath(env, update::kResultFileName).c_str());
  const std::string req_path = dataPath(env, update::kRequestFileName);
  // A request file still present belongs to an earlier hand-over, so it is left alone. The
  // previous result file has been removed by now, which keeps the status route from reporting an
  // old outcome for this attempt.
  if (pathExists(req_path)) return fail("đã tồn tại yêu cầu cập nhật đang chờ xử lý");
  // The nonce is the one returned to the client and written to the audit log, so the three records
  // can be matched.
  update::UpdateRequest req{target, current, update::RFC3339(env.clock->Now()), nonce};
  // Written under a temporary name and renamed, so the updater (started as
  // soon as the name appears) never reads a half-written request.
  const std::string tmp = req_path + ".tmp";
  if (auto wr = update::SafeWriteFile(tmp, update::EncodeRequest(req), 0600); !wr) {
    ::unlink(tmp.c_str());
    return fail("ghi yêu cầu cập nhật thất bại: " + wr.error().Text());
  }
  if (::rename(tmp.c_str(), req_path.c_str()) != 0) {
    // The error is built before unlink, which may overwrite errno.
    auto err = update::PathError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return fail("ghi yêu cầu cập nhật thất bại: " + err.Text());
  }
  u.state.set("downloading", "", target, 0);
}

struct UpdateApplyReq {
  std::string TargetVersion;
  static constexpr auto kFields =
      std::make_tuple(common::F("targetVersion", &UpdateApplyReq::TargetVersion));
};

// The request's own fields are checked before the manifest is fetched, so a bad body, a dev build
// or a target that is not newer costs no network call. The state is claimed last, so none of those
// refusals leaves it busy.
Response handleUpdateApply(const Env& env, const std::shared_ptr<UpdateCtx>& u, Request& r) {
  UpdateApplyReq req;
  if (!common::DecodeJSON(r.body, req)) return errorResponse(400, ErrCode::kInvalidBody, "request không hợp lệ");
  const std::string& target = req.TargetVersion;
  if (update::parseSemver(target).IsZero()) {
    return errorResponse(400, "targetVersion không hợp lệ: cần dạng MAJOR.MINOR.PATCH");
  }
  if (env.deps.Version.empty() || env.deps.Version == "dev") {
    return errorResponse(400, ErrCode::kUpdateDevBuild, "bản dev không hỗ trợ tự cập nhật");
  }
  const std::string current = env.deps.Version;
  if (update::cmpSemver(target, current) <= 0) {
    return errorResponse(400, fmt::format("phiên bản đích {} không mới hơn phiên bản hiện tại {}",
                                          target, current));
  }
  auto m = fetchManifest(*u);
  if (!m) return errorResponse(502, ErrCode::kUpdateUnreachable, "không truy cập được máy chủ cập nhật: " + m.error().Text());
  // The client names the version it saw and the manifest must still name the same one. If 1.6.0
  // was requested and the manifest now says 1.6.1, the answer is 409 rather than a silent switch.
  if (m->Version != target) {
    return errorResponse(409, fmt::format("manifest ghi phiên bản {}, khác với yêu cầu {}",
                                          common::Quote(m->Version), common::Quote(target)));
  }
  if (!u->state.begin(target)) return errorResponse(409, ErrCode::kUpdateInProgress, "đang có một tiến trình cập nhật khác chạy");
  auto nonce = randomToken(16);
  if (!nonce) {
    // begin() has already claimed the state, so it must be released here or every later apply
    // would get 409.
    u->state.set("idle", "", "", 0);
    return errorResponse(500, "lỗi nội bộ khi tạo nonce");
  }
  audit(env, r, "update.apply", fmt::format("target={} nonce={}", target, *nonce));
  const Env* envp = &env;
  // The job may run after this handler has returned, so it owns copies of its inputs and a share
  // of the context. Env is held by plain pointer and must outlive the job queue.
  auto job = [envp, u, manifest = *m, target, nonce = *nonce, current](std::stop_token) {
    runUpdate(*envp, *u, manifest, target, nonce, current);
  };
  if (env.jobs != nullptr) {
    env.jobs->Post(std::move(job));
  } else {
    // Without a job queue the hand-over runs right here, before the answer is built. Either way a
    // failure is reported by the status route, not by this 202.
    job(std::stop_token());
  }
  common::JsonWriter j;
  j.BeginObject();
  j.Key("nonce");
  j.String(*nonce);
  j.Key("state");
  j.String("downloading");
  j.Key("targetVersion");
  j.String(target);
  j.EndObject();
  Response w;
  writeJSONRaw(w, 202, j.Take());
  return w;
}

// progress is always written, while error and version are left out when empty.
Response statusResponse(const std::string& state, double progress, const std::string& error,
                        const std::string& version) {
  common::JsonWriter j;
  j.BeginObject();
  j.Key("state");
  j.String(state);
  j.Key("progress");
  j.Double(progress);
  if (!error.empty()) {
    j.Key("error");
    j.String(error);
  }
  if (!version.empty()) {
    j.Key("version");
    j.String(version);
  }
  j.EndObject();
  Response w;
  writeJSONRaw(w, 200, j.Take());
  return w;
}

// Sources are tried in order: a waiting request file means "pending", then the result file, then
// the in-memory state. The files come first because they outlive a restart of the service and the
// memory does not.
Response handleUpdateStatus(const Env& env, UpdateCtx& u, Request&) {
  if (pathExists(dataPath(env, update::kRequestFileName))) return statusResponse("pending", 0, "", "");
  std::ifstream in(dataPath(env, update::kResultFileName), std::ios::binary);
  std::ostringstream raw;
  if (in) raw << in.rdbuf();
  // The usual case is that no result file exists yet, so the open failed and the store answers.
  if (!in || in.bad()) {
    UpdateState s = u.state.get();
    return statusResponse(s.state.empty() ? "idle" : s.state, s.progress, s.error, s.version);
  }
  auto res = update::DecodeResult(raw.str());
  if (!res) return statusResponse("idle", 0, "", "");
  std::string error = res->Error;
  // The state is "complete" for failed updates too, so a non-empty error is the only sign of
  // failure. This default keeps a failure without details from looking like a success.
  if (!res->Success && error.empty()) error = "cập nhật thất bại (không có chi tiết trong file kết quả)";
  return statusResponse("complete", 0, error, res->ToVersion);
}

}  // namespace

// All three handlers share one context, which is what makes the cache and the single hand-over
// work across routes. They keep a pointer to the Env of api, so it must outlive them.
void registerUpdateRoutes(Api& api) {
  const Env* env = &api.env();
  auto u = std::make_shared<UpdateCtx>();
  Router& rt = api.router();
  rt.Handle("GET", "/api/update/check", Exec::kPool,
            [env, u](Request& r) { return handleUpdateCheck(*env, *u, r); });
  rt.Handle("POST", "/api/update/apply", Exec::kPool,
            [env, u](Request& r) { return handleUpdateApply(*env, u, r); });
  rt.Handle("GET", "/api/update/status", Exec::kPool,
            [env, u](Request& r) { return handleUpdateStatus(*env, *u, r); });
}

}  // namespace server
