// Fetching, checking and installing the files of a release: the download
// with its size and hash check, taking one entry out of the gzip+tar archive,
// the ELF check and the swap that leaves either the whole old or the whole
// new file under the target's name. Run by the updater's single thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "update/http.h"

namespace updater {

// Downloads and archive entries above this size fail instead of filling the
// staging directory (memory on /run) or the disk.
inline constexpr int64_t kMaxFileBytes = int64_t{512} << 20;

// GET `url` into `dest` (0600, never through a link) and check its SHA-256
// and, when `size` >= 1, its size; more bytes than `size` (or than
// kMaxFileBytes without one) stop the download early.
core::Result<void> downloadVerify(const update::HttpClient& client, const std::string& url,
                                  const std::string& dest, const std::string& sha256,
                                  int64_t size);

// Entry names match after dropping a leading "./" and the top directory.
core::Result<void> extractEntry(const std::string& archive, const std::string& entry,
                                const std::string& staged, int64_t max_bytes = kMaxFileBytes);
core::Result<void> verifyELF(const std::string& path);
// Copies `staged` to "<target>.new.tmp", flushes it, checks `sha256` (when
// not empty), renames it over `target` and flushes the directory.
core::Result<void> atomicSwap(const std::string& staged, const std::string& target,
                              const std::string& sha256);
// Staging path = staging_dir/basename(target); extract, ELF check, swap.
core::Result<void> extractAndSwap(const std::string& staging_dir, const std::string& archive,
                                  const std::string& entry, const std::string& target,
                                  const std::string& sha256);
// Runs a program with our stdout/stderr and waits; a start failure or a
// non-zero exit is an error.
core::Result<void> runCmd(const std::string& program, const std::vector<std::string>& args);

}  // namespace updater
