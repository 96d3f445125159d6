// The page handler: the embedded single-page application for every GET that
// is not an API route, plus the JSON 404 for unknown API writes.
#include "server/page.h"

#include <charconv>

#include "common/text.h"
#include "server/api.h"
#include "server/util.h"

namespace server {

namespace {

// Goes by the text from the last dot, lowercased, so "app.min.JS" is looked up as ".js". A name
// with no dot or an unlisted extension is sent as plain bytes.
std::string contentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = common::ToLower(name.substr(dot));
    for (auto [e, t] : kTypes) {
      if (ext == e) return std::string(t);
    }
  }
  return "application/octet-stream";
}

// Exact, case-sensitive search. Entries with a null name are skipped, because comparing a
// string_view with a null pointer is undefined.
const EmbeddedFile* findFile(std::span<const EmbeddedFile> tree, std::string_view name) {
  for (const auto& f : tree) {
    if (f.name != nullptr && name == f.name) return &f;
  }
  return nullptr;
}

// The whole text must be digits that fit 64 bits: "12x", "+5" and an overflowing number all fail.
// On failure `out` may still have been written, as "12x" leaves 12 there.
bool parseNum(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// One byte range of "bytes=a-b" / "bytes=a-" / "bytes=-n". nullopt: not a
// single range we serve partially (answer the whole file); {0,0,false}: unsatisfiable.
struct ByteRange {
  uint64_t first = 0, last = 0;
  bool ok = false;
};
// With size 1000, "bytes=-200" gives 800..999, "bytes=990-2000" is cut to 990..999, and
// "bytes=1000-" comes back with ok false. Both ends are inclusive.
std::optional<ByteRange> parseRange(std::string_view h, uint64_t size) {
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  h = common::TrimSpace(h);
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = common::TrimSpace(h.substr(0, dash)), b = common::TrimSpace(h.substr(dash + 1));
  ByteRange r;
  uint64_t x = 0, y = 0;
  if (a.empty()) {
    if (!parseNum(b, y)) return std::nullopt;
    // An empty suffix or an empty file has no byte to send. Returning here also keeps size - 1
    // below from wrapping at size 0.
    if (y == 0 || size == 0) return r;
    r.first = y >= size ? 0 : size - y;
    r.last = size - 1;
  } else {
    if (!parseNum(a, x)) return std::nullopt;
    // Covers size 0 as well, since any x is then past the end, so both size - 1 below are at least
    // 0.
    if (x >= size) return r;
    r.first = x;
    if (b.empty()) {
      r.last = size - 1;
    } else {
      if (!parseNum(b, y) || y < x) return std::nullopt;
      r.last = std::min(y, size - 1);
    }
  }
  r.ok = true;
  return r;
}

Response serveFile(const EmbeddedFile& f, const Request& r, std::string type) {
  Response w;
  w.Set("Content-Type", std::move(type));
  w.Set("Accept-Ranges", "bytes");
  w.Set("ETag", f.etag);
  // Checked before Range: a client whose copy is current gets 304 even when it asked for a part.
  if (const auto* inm = r.Header("If-None-Match")) {
    for (const auto& tag : common::Split(*inm, ',')) {
      auto t = common::TrimSpace(tag);
      // The W/ mark is ignored here because a weak match is enough to reuse a cached copy.
      if (t == "*" || t == f.etag || (t.starts_with("W/") && t.substr(2) == f.etag)) {
        w.status = 304;
        // A 304 has no body for the type to describe; the ETag stays.
        w.headers.erase(std::remove_if(w.headers.begin(), w.headers.end(),
                                       [](auto& h) { return h.first == "Content-Type"; }),
                        w.headers.end());
        return w;
      }
    }
  }
  std::string_view all(reinterpret_cast<const char*>(f.data), f.size);
  const auto* range = r.Header("Range");
  const auto* if_range = r.Header("If-Range");
  // If-Range asks for the part only if the file is unchanged. A tag that differs, a weak one or a
  // date fails this comparison and gets the whole file, so the client does not join parts of two
  // versions.
  if (range != nullptr && (if_range == nullptr || common::TrimSpace(*if_range) == f.etag)) {
    if (auto br = parseRange(*range, f.size)) {
      if (!br->ok) {
        w.status = 416;
        w.Set("Content-Range", "bytes */" + std::to_string(f.size));
        w.Set("Content-Type", "text/plain; charset=utf-8");
        w.body = "invalid range: failed to overlap\n";
        return w;
      }
      w.status = 206;
      w.Set("Content-Range", "bytes " + std::to_string(br->first) + "-" +
                                 std::to_string(br->last) + "/" + std::to_string(f.size));
      // `last` is inclusive, hence the + 1: 800..999 is 200 bytes.
      w.body = std::string(all.substr(br->first, br->last - br->first + 1));
      return w;
    }
  }
  w.status = 200;
  w.body = std::string(all);
  return w;
}

}  // namespace

// r.path must hold at least its leading slash, as substr(1) throws on an empty string. The /api/
// test comes first so that an unknown API path is not answered with the page.
Response servePage(std::span<const EmbeddedFile> tree, const Request& r) {
  if (r.path.starts_with("/api/")) return errorResponse(404, "not found");
  bool usable = false;
  // A tree whose entries all have null names counts as having no assets, the same as an empty one.
  for (const auto& f : tree) usable = usable || f.name != nullptr;
  if (!usable) return errorResponse(500, "SPA assets unavailable");
  std::string name = r.path.substr(1);
  if (name.empty()) name = "index.html";
  // Names are looked up verbatim in the compiled-in table, so no request can
  // reach anything outside it.
  if (const auto* f = findFile(tree, name)) return serveFile(*f, r, contentType(name));
  // Paths that name no file belong to the application's own navigation and get its index. Unlike
  // "/", which goes through serveFile, this answer has no ETag and ignores Range.
  const auto* index = findFile(tree, "index.html");
  if (index == nullptr) return errorResponse(500, "index.html unavailable");
  Response w;
  w.status = 200;
  w.Set("Content-Type", "text/html; charset=utf-8");
  w.body.assign(reinterpret_cast<const char*>(index->data), index->size);
  return w;
}

// The write routes under /api/ are needed because the GET catch-all matches every path: without
// them an unknown POST there would be answered 405 with "GET, HEAD" instead of 404.
void registerPageRoutes(Api& api) {
  api.router().Handle("GET", "/{path...}", Exec::kInline,
                      [](Request& r) { return servePage(EmbeddedTree(), r); });
  for (const char* m : {"POST", "PUT", "DELETE", "PATCH"}) {
    api.router().Handle(m, "/api/", Exec::kInline,
                        [](Request&) { return errorResponse(404, "not found"); });
  }
}

}  // namespace server
