/*
 * Writes a whole buffer to a file with raw POSIX calls and turns a saved errno into an error
 * naming the operation and path.
 */
#include "update/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace update {

core::Error PathError(std::string_view op, std::string_view path, int err) {
  return core::Errorf("{} {}: {}", op, path, std::strerror(err));
}

core::Result<void> SafeWriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return core::Fail(PathError("open", path, errno));
  std::optional<core::Error> write_err;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      // A signal that arrives before any byte moved is retried. A short write only advances off,
      // so the next pass resumes at the first unwritten byte.
      if (errno == EINTR) continue;
      write_err = PathError("write", path, errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  int close_rc = ::close(fd);
  int close_errno = errno;
  if (write_err) return core::Fail(*write_err);
  if (close_rc != 0) return core::Fail(PathError("close", path, close_errno));
  return {};
}

}  // namespace update
