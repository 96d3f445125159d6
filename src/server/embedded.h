// The web panel's files compiled into the program (generated at build time
// from web/dist, or from a placeholder page when the panel is not built).
// Immutable; any thread.
#pragma once

#include <cstddef>
#include <span>

namespace server {

struct EmbeddedFile {
  const char* name;  // relative path, "index.html", "assets/app.js"
  const unsigned char* data;
  size_t size;
  const char* etag;  // quoted strong validator
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

inline std::span<const EmbeddedFile> EmbeddedTree() {
  return {kEmbeddedFiles, kEmbeddedFileCount};
}

}  // namespace server
