// Method-and-path routing for the panel: exact patterns with "{name}" segments,
// prefix patterns (ending in "/" or "{name...}"), HEAD answered by GET routes,
// the most specific pattern wins, 405 with the allowed methods otherwise.
// Built once before serving; Find is const and safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace server {

// Where a handler runs: on the I/O thread (only for work that never blocks),
// on the blocking pool, or on the serial login lane of that pool.
enum class Exec { kInline, kPool, kLogin };

using Handler = std::function<Response(Request&)>;

class Router {
 public:
  // Pattern examples: "/api/ports", "/api/ports/{id}/connection", "/api/",
  // "/{path...}". Later registrations of the same method and pattern replace
  // earlier ones.
  void Handle(std::string method, std::string_view pattern, Exec exec, Handler h);

  struct Match {
    const Handler* handler = nullptr;  // null: see status
    Exec exec = Exec::kInline;
    std::map<std::string, std::string> params;
    int status = 0;     // 0 matched, 405 wrong method, 404 nothing, 400 bad escape
    std::string allow;  // for 405: "DELETE, GET, HEAD"
  };
  // `raw_path` is the escaped path of the request target.
  Match Find(std::string_view method, std::string_view raw_path) const;

  // Every registered route as (method, pattern as registered), in order of
  // registration (the API reference is checked against it).
  std::vector<std::pair<std::string, std::string>> Routes() const;

 private:
  struct Seg {
    std::string text;  // literal, or the wildcard's name
    bool wild = false;
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Seg> segs;
    bool prefix = false;  // matches any longer path too
    Exec exec;
    Handler handler;
  };
  // True when r matches; fills params with the decoded wildcard segments.
  static bool matches(const Route& r, const std::vector<std::string_view>& segs,
                      std::map<std::string, std::string>& params, bool& bad_escape);
  // Negative when a is more specific than b.
  static int compare(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

// Go's path.Clean for request paths (always rooted; keeps a trailing slash).
std::string CleanPath(std::string_view p);

}  // namespace server
