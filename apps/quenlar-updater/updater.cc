/*
 * Performs one update as a single forward pass in run(): environment checks, request file,
 * manifest, version rules, download, three installs, then stamp, result file and restart. Each
 * step ends the run on failure, except the replacement of the two companion binaries and the
 * bookkeeping writes, which are only logged. Once the request has been read, failures up to the
 * main install go through one lambda that records them in the result file and returns the same
 * error. The order matters: nothing in `bin_dir` changes before the manifest and the archive have
 * been checked, and the result is on disk before the service restarts.
 */
#include "updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "install.h"
#include "log.h"
#include "update/files.h"
#include "update/formats.h"
#include "update/http.h"
#include "update/semver.h"
#include "update/settings.h"
#include "update/signature.h"

namespace updater {

namespace {

using core::Error;

std::string nowText() { return update::RFC3339(std::chrono::system_clock::now()); }

// Writes a sibling ".tmp" and renames it, so a reader of `result_path` meets a whole old or a
// whole new document. A failed write is only logged, because the run's own outcome must still
// reach main().
void writeResult(const RunEnv& env, update::UpdateResult r) {
  if (r.CompletedAt.empty()) r.CompletedAt = nowText();
  const std::string tmp = env.result_path + ".tmp";
  if (auto w = update::SafeWriteFile(tmp, update::EncodeResult(r), 0644); !w) {
    logf("writeResult error: {}", w.error().Text());
    return;
  }
  (void)::rename(tmp.c_str(), env.result_path.c_str());
}

// An empty file gives an empty string, not an error: copying no characters marks `ss` as failed,
// and only `in` is checked.
core::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(update::PathError("open", path, errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return core::Fail(update::PathError("read", path, EIO));
  return ss.str();
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  // For blank text find_first_not_of gives npos, so this erases everything and the later search
  // finds npos too, which the 0 below covers. " 1.4.0\n" becomes "1.4.0".
  s.erase(0, s.find_first_not_of(ws));
  auto end = s.find_last_not_of(ws);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

// An unreadable stamp and a blank one both come back as an empty string, which run() takes as
// "installed version unknown".
std::string readStamp(const RunEnv& env) {
  auto text = readFile(env.stamp_path);
  return text ? trim(*text) : std::string();
}

// Removes the request file when the run ends, whatever the outcome.
struct RequestRemover {
  // A reference, so the string must outlive this object; run() binds it to `env`, which its caller
  // owns.
  const std::string& path;
  ~RequestRemover() { ::unlink(path.c_str()); }
};

core::Result<update::UpdateRequest> readRequest(const RunEnv& env) {
  auto bytes = readFile(env.request_path);
  if (!bytes) return core::Fail(core::Wrap(fmt::format("đọc {}", env.request_path), bytes.error()));
  auto req = update::DecodeRequest(*bytes);
  if (!req) return core::Fail(core::Wrap("phân tích JSON yêu cầu", req.error()));
  if (!update::validTargetVersion(req->TargetVersion)) {
    std::string quoted;
    quoted += '"';
    for (char c : req->TargetVersion) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    return core::Failf("targetVersion không hợp lệ {}", quoted);
  }
  return req;
}

// Makes text from the manifest, the request or the stamp fit on one log line: a tab comes out as
// \x09. The loop variable is unsigned because a signed char would make UTF-8 bytes negative, and
// so below 0x20, and they would be escaped as well.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

core::Result<void> run(const RunEnv& env) {
  if (env.uid != 0) return core::Failf("phải chạy bằng root (uid={})", env.uid);
  struct stat st{};
  // lstat looks at the entry itself; stat would follow a link and the S_ISLNK test below could
  // never be true.
  if (::lstat(env.staging_dir.c_str(), &st) != 0) {
    return core::Fail(core::Wrap("thiếu thư mục staging (RuntimeDirectory chưa được set?)",
                                 update::PathError("lstat", env.staging_dir, errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    return core::Failf("thư mục staging {} là symlink — nghi ngờ tấn công", env.staging_dir);
  }
  if (st.st_uid != env.staging_owner) {
    return core::Failf("thư mục staging {} không thuộc sở hữu root", env.staging_dir);
  }
  if (!S_ISDIR(st.st_mode)) {
    return core::Failf("thư mục staging {} không phải thư mục", env.staging_dir);
  }

  // Returns above this line leave the request file in place and write no result. From here on,
  // every return removes the request.
  RequestRemover remove_request{env.request_path};
  auto req = readRequest(env);
  if (!req) {
    // `fail` cannot serve here since it reads `req`, so this result carries neither nonce nor
    // versions.
    writeResult(env, update::UpdateResult{.Error = req.error().Text()});
    return core::Fail(core::Wrap("đọc yêu cầu", req.error()));
  }
  logf("update requested: {} -> {}  nonce={}", req->CurrentVersion, req->TargetVersion, req->Nonce);

  std::string from;  // the stamp, once read
  // Captures `from` by reference: a failure before the stamp is read reports an empty FromVersion,
  // a later one the installed version.
  auto fail = [&](Error e) -> core::Result<void> {
    writeResult(env, update::UpdateResult{.Nonce = req->Nonce,
                                          .FromVersion = from,
                                          .ToVersion = req->TargetVersion,
                                          .Error = e.Text()});
    return core::Fail(std::move(e));
  };

  auto host = update::UpdateHost(env.manifest_url);
  if (!host) return fail(host.error());
  // Used twice below: the artifact's URL must start with it, and the download client gets it as
  // the limit for redirects.
  const std::string prefix = update::UpdateHostPrefix(*host);

  logf("fetching manifest: {}", env.manifest_url);
  update::HttpClient manifest_client;
  manifest_client.timeout = std::chrono::seconds(30);
  auto got = update::HttpGetBody(manifest_client, env.manifest_url, update::kManifestMaxBytes);
  if (!got) return fail(core::Wrap("tải manifest thất bại", got.error()));
  // A reply with another status still counts as a successful fetch in `got`, so the status needs
  // its own check before the body is decoded.
  if (got->status != 200) return fail(core::Errorf("manifest trả HTTP {}", got->status));
  auto man = update::DecodeManifest(got->body);
  if (!man) return fail(core::Wrap("giải mã manifest thất bại", man.error()));
  if (man->SchemaVersion != 1) {
    return fail(core::Errorf("schema manifest không hỗ trợ: {}", man->SchemaVersion));
  }
  // Checks the bytes as received, not a re-encoding of `man`, whose layout could differ. Decoding
  // has to come first because the signature is itself a field of the manifest.
  auto sig = update::VerifyManifestSignature(got->body, man->Signature, env.pubkey_hex);
  if (!sig) return fail(core::Wrap("xác minh chữ ký manifest thất bại", sig.error()));
  if (*sig == update::SigCheck::kUnsigned) {
    logf("WARNING: manifest has no signature — continuing without cryptographic verification");
  } else if (*sig == update::SigCheck::kKeyMissing) {
    logf("WARNING: manifest has a signature but no public key is configured — skipping verification");
  }
  // If the published release has moved on since the request was made, the run stops instead of
  // installing a version nobody asked for.
  if (man->Version != req->TargetVersion) {
    return fail(core::Errorf("manifest ghi {} khác yêu cầu {}", quote(man->Version),
                             quote(req->TargetVersion)));
  }

  from = readStamp(env);
  logf("installed version (stamp): {}", quote(from));
  // Equal versions are refused too: with 1.4.0 installed, a request for 1.4.0 compares as 0 and
  // stops, while 1.4.1 goes on.
  if (!from.empty() && update::cmpSemver(req->TargetVersion, from) <= 0) {
    return fail(core::Errorf("chặn hạ cấp: {} không mới hơn bản đã cài {}", req->TargetVersion, from));
  }
  // The minimum itself is accepted: with a minimum of 1.3.0, an installed 1.2.0 is refused and
  // 1.3.0 passes.
  if (!man->MinUpgradeFrom.empty() && !from.empty() &&
      update::cmpSemver(from, man->MinUpgradeFrom) < 0) {
    return fail(core::Errorf("bản {} quá cũ để cập nhật từ panel (tối thiểu: {})", from,
                             man->MinUpgradeFrom));
  }
  const update::Artifact* art = man->Find(update::kArtifactName);
  if (art == nullptr) return fail(core::Errorf("manifest thiếu artifact {}", update::kArtifactName));
  if (!art->URL.starts_with(prefix)) {
    return fail(core::Errorf("URL artifact không nằm trên {}: {}", *host, art->URL));
  }

  logf("downloading {}", art->URL);
  update::HttpClient download_client;
  download_client.timeout = std::chrono::seconds(600);
  download_client.follow = true;
  download_client.follow_prefix = prefix;
  const std::string archive = env.staging_dir + "/" + std::string(update::kArtifactName) + ".tar.gz";
  if (auto r = downloadVerify(download_client, art->URL, archive, art->SHA256, art->Size); !r) {
    return fail(core::Wrap("tải/xác minh thất bại", r.error()));
  }

  // The main binary goes first and is the only one whose failure ends the run; at that point the
  // other two and the stamp are still the old ones.
  if (auto r = extractAndSwap(env.staging_dir, archive, "bin/quenlar", env.bin_dir + "/quenlar", "");
      !r) {
    return fail(core::Wrap("cài quenlar thất bại", r.error()));
  }
  const update::Artifact* core_art = man->Find(update::kMihomoArtifactName);
  // A failure here leaves the run successful with the previous mihomo in place. The extra hash
  // applies only when the manifest lists mihomo as an artifact of its own.
  if (auto r = extractAndSwap(env.staging_dir, archive, "bin/mihomo", env.bin_dir + "/mihomo",
                              core_art != nullptr ? core_art->SHA256 : "");
      !r) {
    logf("mihomo not updated: {}", r.error().Text());
  }
  // This replaces the program that is running. The swap is a rename, so the current process keeps
  // its old file and the new one takes effect at the next run.
  if (auto r = extractAndSwap(env.staging_dir, archive, "bin/quenlar-updater",
                              env.bin_dir + "/quenlar-updater", "");
      !r) {
    logf("quenlar-updater not self-updated: {}", r.error().Text());
  }

  // The staging directory itself belongs to the service manager; empty it.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(env.staging_dir, ec)) {
    std::filesystem::remove_all(e.path(), ec);
  }
  std::filesystem::remove(env.staging_dir, ec);

  // Written only after the main binary is in place, since the next run compares its request with
  // this version.
  if (auto w = update::SafeWriteFile(env.stamp_path, req->TargetVersion, 0644); !w) {
    logf("stamp write error: {}", w.error().Text());
  }
  writeResult(env, update::UpdateResult{.Nonce = req->Nonce,
                                        .Success = true,
                                        .FromVersion = from,
                                        .ToVersion = req->TargetVersion});
  ::unlink(env.request_path.c_str());
  // The request is unlinked explicitly before this point because `remove_request` acts only when
  // run() returns, which is after the restart command has finished.
  logf("restarting quenlar.service...");
  // Returned directly, not through `fail`, which would overwrite the success just recorded: the
  // files are installed even if the restart fails.
  if (auto r = runCmd(env.systemctl, {"restart", "quenlar"}); !r) return r;
  return {};
}

}  // namespace updater
