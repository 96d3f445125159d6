/*
 * Replaces files in the work directory so that a reader sees either the old content or the new,
 * and moves a checked configuration into place. The three paths derive from dir_, and both writers
 * go through atomicWrite. A new configuration takes two steps: writeCandidate puts the text beside
 * config.yaml, then promoteCandidate renames it over, or removeCandidate drops it. Failures come
 * back as core errors built from errno.
 */
#include "mihomo/core_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/text.h"

namespace mihomo {

namespace fs = std::filesystem;

namespace {

// Builds the path one part at a time and creates each prefix: "/a//b" makes "/a", then "/a/b". A
// directory that already exists keeps the mode it has.
core::Result<void> mkdirAll(const std::string& dir, mode_t mode) {
  std::string cur;
  for (const auto& part : common::Split(dir, '/')) {
    if (part.empty()) {
      if (cur.empty()) cur = "/";
      continue;
    }
    if (!cur.empty() && cur.back() != '/') cur += '/';
    cur += part;
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return core::Failf("mkdir {}: {}", cur, strerror(errno));
    }
  }
  return {};
}

// Reads errno, so call it before any close or unlink, which may overwrite the value.
core::Error errnoError(const std::string& op, const std::string& path) {
  return core::Errorf("{} {}: {}", op, path, strerror(errno));
}

}  // namespace

core::Result<void> atomicWrite(const std::string& path, std::string_view bytes) {
  std::string dir = fs::path(path).parent_path().string();
  // A bare file name has no parent; "." keeps the temporary file in the directory of the target.
  if (dir.empty()) dir = ".";
  std::string tmp;
  int fd = -1;
  // Only a name already taken leads to another round; any other open error returns at once.
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    auto rnd = common::RandomBytes(8);
    if (!rnd) return core::Fail(rnd.error());
    uint64_t v = 0;
    std::memcpy(&v, rnd->data(), sizeof v);
    tmp = fmt::format("{}/.tmp-{}", dir, v % 10000000000ULL);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return core::Fail(errnoError("open", tmp));
  }
  if (fd < 0) return core::Failf("open {}/.tmp-*: no free temporary name", dir);
  size_t off = 0;
  // write may take fewer bytes than asked: with 10 bytes and 4 taken, the next round starts at
  // offset 4 and asks for 6. Empty input skips the loop and yields an empty file.
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = errnoError("write", tmp);
      close(fd);
      unlink(tmp.c_str());
      return core::Fail(err);
    }
    off += static_cast<size_t>(n);
  }
  if (fdatasync(fd) != 0 || close(fd) != 0) {
    auto err = errnoError("close", tmp);
    unlink(tmp.c_str());
    return core::Fail(err);
  }
  // Replaces the target in one step, which works only within one filesystem; hence the temporary
  // name in the same directory.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = errnoError("rename", tmp);
    unlink(tmp.c_str());
    return core::Fail(err);
  }
  return {};
}

std::string CoreFiles::configPath() const { return (fs::path(dir_) / "config.yaml").string(); }

std::string CoreFiles::candidatePath() const {
  return (fs::path(dir_) / "config.candidate.yaml").string();
}

std::string CoreFiles::providerPath(const std::string& file) const {
  return (fs::path(dir_) / "rules" / file).string();
}

// Stops at the first failure; files renamed before it stay in their new form. Files under rules/
// that the map does not name are left alone.
core::Result<void> CoreFiles::writeProviders(
    const std::map<std::string, std::string>& providers) const {
  std::string rules = (fs::path(dir_) / "rules").string();
  if (auto r = mkdirAll(rules, 0700); !r) return core::Fail(core::Wrap("create rules dir", r.error()));
  for (const auto& [name, text] : providers) {
    if (auto r = atomicWrite(providerPath(name), text); !r) {
      return core::Fail(core::Wrapf(r.error(), "write provider {}: {}", name, r.error().Text()));
    }
  }
  return {};
}

core::Result<void> CoreFiles::writeCandidate(std::string_view config_text) const {
  if (auto r = atomicWrite(candidatePath(), config_text); !r) {
    return core::Fail(core::Wrap("write config.yaml", r.error()));
  }
  return {};
}

core::Result<void> CoreFiles::promoteCandidate() const {
  std::string cand = candidatePath();
  if (rename(cand.c_str(), configPath().c_str()) != 0) {
    auto err = errnoError("rename", cand);
    unlink(cand.c_str());
    return core::Fail(core::Wrap("write config.yaml", err));
  }
  return {};
}

// The result of unlink is ignored, so a candidate that is already gone is fine.
void CoreFiles::removeCandidate() const { unlink(candidatePath().c_str()); }

}  // namespace mihomo
