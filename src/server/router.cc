/*
 * Stores routes as lists of segments and picks the best one for a method and path. Handle parses a
 * pattern; Find splits the raw path the same way, tries each route with matches, ranks the hits
 * with compare, and otherwise settles on 400, 404 or 405. Paths are split before they are
 * percent-decoded, so an escaped slash stays inside its segment. A Match points at a handler
 * inside routes_, so a later Handle call can leave it dangling.
 */
#include "server/router.h"

#include <algorithm>
#include <set>

namespace server {

namespace {

// The pieces are views into p, which must outlive them. There is at least one piece, even for an
// empty path.
std::vector<std::string_view> splitPath(std::string_view p) {
  // "/a/b" -> {"a","b"}; "/" -> {""}; "/a/" -> {"a",""}
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t i = p.find('/', start);
    if (i == std::string_view::npos) {
      out.push_back(p.substr(start));
      return out;
    }
    out.push_back(p.substr(start, i - start));
    start = i + 1;
  }
}

}  // namespace

void Router::Handle(std::string method, std::string_view pattern, Exec exec, Handler h) {
  Route r{std::move(method), std::string(pattern), {}, false, exec, std::move(h)};
  auto parts = splitPath(pattern);
  for (size_t i = 0; i < parts.size(); i++) {
    std::string_view s = parts[i];
    bool last = i + 1 == parts.size();
    if (last && s.empty()) {  // trailing slash: prefix pattern
      r.prefix = true;
      break;
    }
    // Longer than 5 means the wildcard has a name, "{...}" alone being 5 characters. The name is
    // not stored, so the remainder does not appear in params.
    if (last && s.size() > 5 && s.front() == '{' && s.ends_with("...}")) {
      r.prefix = true;
      break;
    }
    if (s.size() > 2 && s.front() == '{' && s.back() == '}') {
      r.segs.push_back({std::string(s.substr(1, s.size() - 2)), true});
    } else {
      r.segs.push_back({std::string(s), false});
    }
  }
  // Routes are the same when their shapes are, whatever the wildcards are called: "/a/{id}"
  // replaces "/a/{x}" and takes over its place in the order.
  for (auto& old : routes_) {
    if (old.method == r.method && old.prefix == r.prefix && old.segs.size() == r.segs.size() &&
        std::equal(old.segs.begin(), old.segs.end(), r.segs.begin(), [](auto& a, auto& b) {
          return a.wild == b.wild && (a.wild || a.text == b.text);
        })) {
      old = std::move(r);
      return;
    }
  }
  routes_.push_back(std::move(r));
}

// `params` is written only on success, while `bad_escape` stays set across the routes Find tries.
// A prefix route's remainder is not decoded, so a bad escape there does not stop the match.
bool Router::matches(const Route& r, const std::vector<std::string_view>& segs,
                     std::map<std::string, std::string>& params, bool& bad_escape) {
  if (r.prefix) {
    // The prefix's segments must all be present, followed by at least a
    // (possibly empty) remainder.
    if (segs.size() < r.segs.size() + 1) return false;
  } else if (segs.size() != r.segs.size()) {
    return false;
  }
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < r.segs.size(); i++) {
    auto dec = PercentDecode(segs[i]);
    if (!dec) {
      bad_escape = true;
      return false;
    }
    if (r.segs[i].wild) {
      // A wildcard needs a value: "/api/ports//connection" does not match
      // "/api/ports/{id}/connection".
      if (dec->empty()) return false;
      found[r.segs[i].text] = std::move(*dec);
    } else if (*dec != r.segs[i].text) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

// Exact patterns come before prefixes, and longer prefixes before shorter: "/api/" with one
// segment beats "/{path...}" with none. Between exact patterns the first position where one is
// literal and the other wild decides, in favour of the literal.
int Router::compare(const Route& a, const Route& b) {
  if (a.prefix != b.prefix) return a.prefix ? 1 : -1;
  if (a.prefix) return a.segs.size() > b.segs.size() ? -1 : (a.segs.size() < b.segs.size());
  for (size_t i = 0; i < std::min(a.segs.size(), b.segs.size()); i++) {
    if (a.segs[i].wild != b.segs[i].wild) return a.segs[i].wild ? 1 : -1;
  }
  return 0;
}

Router::Match Router::Find(std::string_view method, std::string_view raw_path) const {
  Match m;
  auto segs = splitPath(raw_path);
  const Route* best = nullptr;
  std::map<std::string, std::string> best_params;
  std::set<std::string> allowed;
  bool bad_escape = false;
  for (const auto& r : routes_) {
    std::map<std::string, std::string> params;
    if (!matches(r, segs, params, bad_escape)) continue;
    // Recorded before the method is checked, so that a 405 can list what the path does accept. The
    // set sorts the names and drops repeats.
    allowed.insert(r.method);
    if (r.method == "GET") allowed.insert("HEAD");
    bool method_ok = r.method == method || (method == "HEAD" && r.method == "GET");
    if (!method_ok) continue;
    // An explicit HEAD route beats GET's implicit one.
    if (best == nullptr || compare(r, *best) < 0 ||
        (compare(r, *best) == 0 && r.method == method && best->method != method)) {
      best = &r;
      best_params = std::move(params);
    }
  }
  if (best != nullptr) {
    m.handler = &best->handler;
    m.exec = best->exec;
    m.params = std::move(best_params);
    return m;
  }
  // Comes before the 404 and 405 cases: a path that could not be decoded for some route is a bad
  // request even if another route matched it under a different method.
  if (bad_escape) {
    m.status = 400;
    return m;
  }
  if (allowed.empty()) {
    m.status = 404;
    return m;
  }
  m.status = 405;
  for (const auto& a : allowed) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += a;
  }
  return m;
}

// "/a/../../b/" becomes "/b/": a ".." at the root has nothing to remove and is dropped.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> out;
  bool trailing = p.size() > 1 && p.back() == '/';
  for (auto seg : splitPath(p)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string res = "/";
  for (size_t i = 0; i < out.size(); i++) {
    if (i) res += '/';
    res += out[i];
  }
  // Without the second test a path that reduces to the root, such as "/a/../", would end as "//".
  if (trailing && res != "/") res += '/';
  return res;
}

std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.emplace_back(r.method, r.pattern);
  return out;
}

}  // namespace server
