// The files the core reads from its work directory: config.yaml, the check
// candidate beside it, and the rule providers under rules/. Every write goes
// to a temporary name and is renamed into place, so the core never reads a
// half-written file. Holds only the directory; any thread. The controller's
// apply jobs are what serialise writes of the same file.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mihomo {

// Writes bytes under a temporary ".tmp-" name (0600) in the same directory,
// flushes them and renames the file over `path`.
core::Result<void> atomicWrite(const std::string& path, std::string_view bytes);

class CoreFiles {
 public:
  explicit CoreFiles(std::string work_dir) : dir_(std::move(work_dir)) {}

  std::string configPath() const;     // config.yaml, what the core runs
  std::string candidatePath() const;  // config.candidate.yaml, what is being checked
  std::string providerPath(const std::string& file) const;  // rules/<file>

  // The provider files (file name -> text) into rules/, which is created
  // (0700) when missing.
  core::Result<void> writeProviders(const std::map<std::string, std::string>& providers) const;
  core::Result<void> writeCandidate(std::string_view config_text) const;
  // Renames the candidate over config.yaml; on failure the candidate is removed.
  core::Result<void> promoteCandidate() const;
  void removeCandidate() const;

 private:
  std::string dir_;
};

}  // namespace mihomo
