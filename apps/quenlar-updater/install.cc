/*
 * Fetches a file, unpacks one program from a tar.gz and puts it in place of the installed one.
 * downloadVerify streams to disk while it hashes and counts, then compares both with the expected
 * values. extractAndSwap unpacks into a staging directory, checks the ELF magic, and copies the
 * result next to the target before renaming it over. That order keeps the target untouched until
 * the last step, so an error before the rename leaves the old program installed. runCmd starts a
 * program and waits for it.
 */
#include "install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "log.h"
#include "update/files.h"

// runCmd passes this on, so the child gets the updater's own environment.
extern char** environ;

namespace updater {

namespace {

using update::PathError;

// An open file descriptor, closed when the holder goes away unless Close()
// already reported its error.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Written files are closed through here because close can report a late write error, which the
  // destructor would drop. The descriptor is forgotten even on failure, so the destructor cannot
  // close a number that has since been reused.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Hashes one stream: any number of Update calls, then a single HexFinal, which ends the digest and
// gives 64 lowercase hex digits.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  std::string HexFinal() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      // High half first: byte 0x4f gives '4', then 'f'.
      out.push_back(kHex[md[i] >> 4]);
      out.push_back(kHex[md[i] & 15]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Compares hashes whatever their letter case. An empty string matches nothing, not even another
// empty one, so downloadVerify fails when it is given no hash.
bool equalFoldHex(const std::string& a, const std::string& b) {
  if (a.empty() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char may hold, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// write may take fewer bytes than asked, so the loop moves on by what was accepted and repeats
// until nothing is left. A call interrupted by a signal is simply tried again.
core::Result<void> writeAll(int fd, const void* data, size_t n, const std::string& path) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::Fail(PathError("write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// O_TRUNC drops what an earlier run left behind, O_NOFOLLOW makes open fail if the last path
// component is a symlink, and O_CLOEXEC keeps the descriptor out of programs started by runCmd.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;

std::string baseName(const std::string& p) {
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// "/opt/bin/x" gives "/opt/bin", "/x" gives "/", and a bare "x" gives ".", so the result can
// always be opened as a directory path.
std::string dirName(const std::string& p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// The archive name without "./" and without its first directory.
std::string matchName(std::string name) {
  // "./pkg/bin/tool" becomes "pkg/bin/tool" here and "bin/tool" below. A name without a slash
  // stays whole.
  if (name.starts_with("./")) name.erase(0, 2);
  auto slash = name.find('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

}  // namespace

// Success means dest holds exactly the expected content. After a failure dest may still exist with
// partial or wrong bytes, so the caller must go by the result and not by the file's presence.
core::Result<void> downloadVerify(const update::HttpClient& client, const std::string& url,
                                  const std::string& dest, const std::string& sha256,
                                  int64_t size) {
  std::optional<Fd> file;
  Sha256 hash;
  int64_t got = 0;
  // A size of 1 or more is exact and doubles as the limit. Zero or less means the size is unknown,
  // and then just the general limit applies.
  const int64_t cap = size >= 1 ? size : kMaxFileBytes;
  update::BodySink sink;
  sink.begin = [&](long status) -> core::Result<void> {
    // The file is opened after the status check, so an HTTP error does not truncate an existing
    // dest.
    if (status != 200) return core::Failf("HTTP {}", status);
    int fd = ::open(dest.c_str(), kCreateFlags, 0600);
    if (fd < 0) return core::Fail(PathError("open", dest, errno));
    file.emplace(fd);
    return {};
  };
  sink.write = [&](std::string_view chunk) -> core::Result<void> {
    got += static_cast<int64_t>(chunk.size());
    // Checked before the chunk is written, so the file cannot grow past the limit. With size 1000,
    // a chunk that brings the count to 1001 stops here, while a download ending at 999 is caught
    // by the comparison after the transfer.
    if (got > cap) {
      if (size >= 1) return core::Failf("sai kích thước: nhận {}, manifest ghi {}", got, size);
      return core::Failf("tải vượt giới hạn {} byte", kMaxFileBytes);
    }
    hash.Update(chunk.data(), chunk.size());
    if (auto w = writeAll(file->get(), chunk.data(), chunk.size(), dest); !w) {
      return core::Fail(core::Wrap("ghi khi tải", w.error()));
    }
    return {};
  };
  auto status = update::HttpGet(client, url, sink);
  if (!status) return core::Fail(status.error());
  if (file->Close() != 0) return core::Fail(PathError("close", dest, errno));
  if (size >= 1 && got != size) {
    return core::Failf("sai kích thước: nhận {}, manifest ghi {}", got, size);
  }
  std::string sum = hash.HexFinal();
  if (!equalFoldHex(sum, sha256)) {
    return core::Failf("sai SHA256:\n  nhận: {}\n  cần:  {}", sum, sha256);
  }
  logf("SHA256 OK: {}", sum);
  return {};
}

// Unpacks the first entry whose name, as reduced by matchName, equals `entry`. The archive is read
// front to back, and nothing is created on disk until a match is found.
core::Result<void> extractEntry(const std::string& archive_path, const std::string& entry,
                                const std::string& staged, int64_t max_bytes) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(),
                                                                  archive_read_free);
  if (!a) return core::Failf("archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return core::Failf("{}", archive_error_string(a.get()));
  }
  struct archive_entry* e = nullptr;
  while (true) {
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return core::Failf("không thấy \"{}\" trong archive", entry);
    // A warning still leaves a usable header, so the search goes on; other codes end it.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return core::Failf("{}", archive_error_string(a.get()));
    }
    const char* name = archive_entry_pathname(e);
    if (name != nullptr && matchName(name) == entry) break;
  }
  // An early refusal when the header states a size. The read loop counts the real bytes as well,
  // which covers entries without one.
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > max_bytes) {
    return core::Failf("mục \"{}\" lớn hơn giới hạn {} byte", entry, max_bytes);
  }
  int fd = ::open(staged.c_str(), kCreateFlags, 0755);
  if (fd < 0) return core::Fail(PathError("open", staged, errno));
  Fd out(fd);
  char buf[64 * 1024];
  int64_t total = 0;
  while (true) {
    la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return core::Failf("{}", archive_error_string(a.get()));
    total += n;
    if (total > max_bytes) {
      return core::Failf("mục \"{}\" lớn hơn giới hạn {} byte", entry, max_bytes);
    }
    if (auto w = writeAll(out.get(), buf, static_cast<size_t>(n), staged); !w) {
      return core::Fail(w.error());
    }
  }
  if (out.Close() != 0) return core::Fail(PathError("close", staged, errno));
  return {};
}

// Decides by the first four bytes alone. It guards against installing, say, a script or a text
// page under the program's name.
core::Result<void> verifyELF(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return core::Fail(core::Wrap(fmt::format("đọc ELF magic từ {}", path),
                                 PathError("open", path, errno)));
  }
  Fd in(fd);
  unsigned char magic[4];
  size_t got = 0;
  // A read may return fewer than four bytes, so it repeats until the magic is full. An empty file
  // is reported as "EOF", one of 1 to 3 bytes as "unexpected EOF".
  while (got < 4) {
    ssize_t n = ::read(fd, magic + got, 4 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return core::Fail(core::Wrap(fmt::format("đọc ELF magic từ {}", path),
                                   PathError("read", path, errno)));
    }
    if (n == 0) {
      return core::Failf("đọc ELF magic từ {}: {}", path, got == 0 ? "EOF" : "unexpected EOF");
    }
    got += static_cast<size_t>(n);
  }
  if (magic[0] != 0x7F || magic[1] != 'E' || magic[2] != 'L' || magic[3] != 'F') {
    return core::Failf("{} không phải binary ELF Linux", path);
  }
  return {};
}

// Replaces target in one step: anyone opening it gets either the old file or the new one. An empty
// sha256 skips the hash check.
core::Result<void> atomicSwap(const std::string& staged, const std::string& target,
                              const std::string& sha256) {
  // Placed beside the target because rename works only within one filesystem, and the staging
  // directory may be on another.
  const std::string tmp = target + ".new.tmp";
  int sfd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
  if (sfd < 0) return core::Fail(core::Wrap("mở file staging", PathError("open", staged, errno)));
  Fd in(sfd);
  int tfd = ::open(tmp.c_str(), kCreateFlags, 0755);
  if (tfd < 0) return core::Fail(core::Wrap("tạo tmp trong bin/", PathError("open", tmp, errno)));
  Fd out(tfd);
  // From here the temporary file goes away on every way out but the rename.
  bool renamed = false;
  // Holds references, so it sees the value `renamed` has when the function returns.
  struct Cleanup {
    const std::string& path;
    bool& keep;
    ~Cleanup() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{tmp, renamed};

  Sha256 hash;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(sfd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::Wrap("chép vào bin/", PathError("read", staged, errno)));
    if (n == 0) break;
    // Hashes the very bytes that go into the copy, so the check below covers what was written even
    // if the staged file differs from what was unpacked.
    hash.Update(buf, static_cast<size_t>(n));
    if (auto w = writeAll(tfd, buf, static_cast<size_t>(n), tmp); !w) {
      return core::Fail(core::Wrap("chép vào bin/", w.error()));
    }
  }
  // The content reaches the disk before the name does, so a power cut can
  // never leave an empty or partial file under the target's name.
  if (::fsync(tfd) != 0) return core::Fail(core::Wrap("đồng bộ tmp", PathError("fsync", tmp, errno)));
  if (out.Close() != 0) return core::Fail(core::Wrap("đóng tmp", PathError("close", tmp, errno)));
  std::string sum = hash.HexFinal();
  // Must come before the rename; a mismatch then costs only the temporary file.
  if (!sha256.empty() && !equalFoldHex(sum, sha256)) {
    return core::Failf("sai SHA256 sau khi chép:\n  nhận: {}\n  cần:  {}", sum, sha256);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return core::Fail(core::Wrap(fmt::format("rename nguyên tử sang {}", target),
                                 PathError("rename", tmp, errno)));
  }
  renamed = true;
  // The rename is a change to the directory, so the directory needs its own fsync to make the new
  // name survive a power cut.
  int dfd = ::open(dirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) {
    // The new file is in place already; only its durability is in doubt.
    logf("warning: flushing {} failed: {}", dirName(target), std::strerror(errno));
  }
  if (dfd >= 0) ::close(dfd);
  logf("installed {}", target);
  return {};
}

// Here sha256 belongs to the unpacked program, not to the archive. The staged copy takes the
// target's file name and is left in staging_dir.
core::Result<void> extractAndSwap(const std::string& staging_dir, const std::string& archive,
                                  const std::string& entry, const std::string& target,
                                  const std::string& sha256) {
  const std::string staged = staging_dir + "/" + baseName(target);
  if (auto r = extractEntry(archive, entry, staged); !r) {
    return core::Fail(core::Wrap(fmt::format("giải nén \"{}\"", entry), r.error()));
  }
  if (auto r = verifyELF(staged); !r) return r;
  return atomicSwap(staged, target, sha256);
}

// Succeeds only on exit status 0. Arguments reach the program as they are, without a shell, so
// spaces and quotes need no escaping. The call blocks until the child ends.
core::Result<void> runCmd(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // argv borrows the strings' own buffers, so program and args must stay unchanged until the spawn
  // returns. The null pointer at the end marks where the list stops.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Searches PATH when the name has no slash. The error comes back as the return value and not in
  // errno, hence strerror(rc).
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return core::Failf("exec: \"{}\": {}", program, std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::Failf("wait {}: {}", program, std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return core::Failf("exit status {}", WEXITSTATUS(status));
  // Without WUNTRACED, waitpid reports just exits and deaths by signal, so what is left here is a
  // signal.
  return core::Failf("signal: {}", strsignal(WTERMSIG(status)));
}

}  // namespace updater
