// The page handler over an embedded file tree (see embedded.h). Pure; any thread.
#pragma once

#include <span>

#include "server/embedded.h"
#include "server/http.h"

namespace server {

// Serves r.path from `tree`: a file by its exact name, index.html for every
// other non-API path, a JSON 404 under /api/.
Response servePage(std::span<const EmbeddedFile> tree, const Request& r);

}  // namespace server
