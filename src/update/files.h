// File writes shared by the panel and the updater for files another program
// reads: created or truncated, never through a symbolic link. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"

namespace update {

// Open (create, truncate, refusing a symbolic link at `path`) with `mode` for a
// new file, write, close; the write error first, else the close error.
core::Result<void> SafeWriteFile(const std::string& path, std::string_view bytes, mode_t mode);

// Go's *PathError text: "open <path>: <strerror>".
core::Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace update
