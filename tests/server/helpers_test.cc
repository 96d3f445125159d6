// Pure pieces of the panel: address helpers, routing, the page handler.
#include <gtest/gtest.h>

#include "server/page.h"
#include "server/router.h"
#include "server/util.h"

namespace {

using server::Request;

// Commas, semicolons and white space all separate entries, and an entry that is no address is
// dropped without stopping the rest. A bare address becomes a full-length prefix: /32 for IPv4,
// /128 for IPv6.
TEST(Addresses, ParseCIDRList) {
  std::vector<std::string> got;
  for (const auto& n : server::parseCIDRList("10.0.0.1; 2001:db8::1 ,bogus,192.168.0.0/16\n\t;;")) {
    got.push_back(n.String());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1/32", "2001:db8::1/128", "192.168.0.0/16"}));
  EXPECT_TRUE(server::parseCIDRList("").empty());
}

TEST(Addresses, ClientIP) {
  auto trusted = server::parseCIDRList("192.0.2.0/24");
  struct Case {
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;  // "" = none
  };
  const Case cases[] = {
      {"198.51.100.7:5000", {{"X-Forwarded-For", "10.0.0.1"}}, "198.51.100.7"},  // untrusted peer
      {"192.0.2.9:5000", {{"X-Forwarded-For", " 10.0.0.1 , 10.0.0.2"}}, "10.0.0.1"},
      {"127.0.0.1:5000", {{"X-Real-IP", "10.0.0.3"}, {"X-Forwarded-For", "10.0.0.4"}}, "10.0.0.3"},
      {"[::1]:5000", {{"X-Real-IP", "nonsense"}, {"X-Forwarded-For", "10.0.0.4"}}, "10.0.0.4"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "garbage"}}, "127.0.0.1"},
      {"not-an-address", {}, ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.remote_addr = c.peer;
    for (const auto& h : c.headers) r.headers.push_back(h);
    auto ip = server::clientIP(r, trusted);
    EXPECT_EQ(ip ? ip->String() : "", c.want) << c.peer;
  }
}

TEST(Addresses, RemoteAccess) {
  const std::pair<const char*, bool> remote[] = {
      {":8443", true},          {"127.0.0.1:8443", false}, {"localhost:8443", false},
      {"panel.example:8443", true}, {"[::1]:8443", false},   {"[::]:8443", true},
      {"10.0.0.1:8443", true},  {"127.0.0.2:8443", false},
  };
  for (auto [addr, want] : remote) EXPECT_EQ(server::isRemoteAccess(addr), want) << addr;
  EXPECT_EQ(server::nonEmptyLines(" a \n\n b\r\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(server::joinInts({1, 22, 333}), "1, 22, 333");
}

TEST(Router, SpecificityMethodsAndParams) {
  server::Router rt;
  std::string hit;
  auto h = [&](std::string name) {
    // The name is copied because the handler outlives this call; hit is a reference so the test
    // can see which handler ran.
    return [&hit, name](Request&) {
      hit = name;
      return server::Response{};
    };
  };
  // The broad POST pattern /api/ is registered before the narrower ones, so a router that took the
  // first match would answer api-catchall for the import path.
  rt.Handle("GET", "/{path...}", server::Exec::kInline, h("page"));
  rt.Handle("POST", "/api/", server::Exec::kInline, h("api-catchall"));
  rt.Handle("POST", "/api/upstreams/import", server::Exec::kPool, h("import"));
  rt.Handle("POST", "/api/upstreams/{id}/check-live", server::Exec::kPool, h("check"));
  rt.Handle("PUT", "/api/upstreams/{id}", server::Exec::kPool, h("update"));

  struct Case {
    const char* method;
    const char* path;
    const char* want;  // handler name, or "405" / "404"
    const char* id;
  };
  // PUT on .../import reaches {id} because the literal pattern is for POST. The path is split
  // before it is percent-decoded, so a%2Fb stays one id, a/b. An empty segment does not fill {id}.
  // The GET pattern covers every path, so a wrong method gives 405 and no case ends in 404.
  const Case cases[] = {
      {"POST", "/api/upstreams/import", "import", ""},
      {"POST", "/api/upstreams/up-1/check-live", "check", "up-1"},
      {"POST", "/api/upstreams/a%2Fb/check-live", "check", "a/b"},
      {"PUT", "/api/upstreams/import", "update", "import"},
      {"POST", "/api/upstreams", "api-catchall", ""},
      {"HEAD", "/anything", "page", ""},
      {"PUT", "/api/upstreams//", "405", ""},
      {"DELETE", "/x", "405", ""},
  };
  for (const auto& c : cases) {
    hit.clear();
    auto m = rt.Find(c.method, c.path);
    Request r;
    if (m.handler) (*m.handler)(r);
    std::string got = m.handler ? hit : std::to_string(m.status);
    EXPECT_EQ(got, c.want) << c.method << " " << c.path;
    if (m.handler) {
      EXPECT_EQ(m.params.count("id") ? m.params.at("id") : "", c.id);
    }
  }
  // GET comes from the page pattern and brings HEAD with it, POST from /api/. PUT is absent
  // because its pattern needs /api/upstreams/{id}.
  EXPECT_EQ(rt.Find("OPTIONS", "/api/x").allow, "GET, HEAD, POST");
  EXPECT_EQ(server::CleanPath("/a/../../b/./c//"), "/b/c/");
  EXPECT_EQ(server::CleanPath("/.."), "/");
}

TEST(Page, EmbeddedTree) {
  static const unsigned char index[] = "<html>index</html>";
  static const unsigned char js[] = "console.log(1)";
  // The size leaves out the literal's closing NUL, so app.js is 14 bytes, the total that
  // Content-Range shows below.
  const server::EmbeddedFile tree[] = {{"index.html", index, sizeof index - 1, "\"i1\""},
                                       {"assets/app.js", js, sizeof js - 1, "\"j1\""}};
  auto get = [&](std::span<const server::EmbeddedFile> t, std::string path,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = "GET";
    r.path = std::move(path);
    r.headers = std::move(headers);
    return server::servePage(t, r);
  };
  auto js_resp = get(tree, "/assets/app.js");
  EXPECT_EQ(js_resp.status, 200);
  EXPECT_EQ(js_resp.body, "console.log(1)");
  EXPECT_EQ(*js_resp.Header("Content-Type"), "text/javascript; charset=utf-8");
  // Unknown names, directories and escapes all get the index page.
  for (const char* p : {"/", "/ports/123", "/assets", "/../etc/passwd", "/assets/../index.html"}) {
    auto r = get(tree, p);
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_EQ(r.body, "<html>index</html>") << p;
  }
  EXPECT_EQ(get(tree, "/api/nothing").body, "{\"error\":\"not found\",\"code\":\"not_found\"}\n");
  EXPECT_EQ(get(tree, "/assets/app.js", {{"If-None-Match", "\"j1\""}}).status, 304);
  // Both ends of a range count: 0-6 is seven bytes. The form -3 asks for the last three, and 99-
  // starts beyond the 14 bytes, hence 416.
  auto part = get(tree, "/assets/app.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  EXPECT_EQ(*part.Header("Content-Range"), "bytes 0-6/14");
  EXPECT_EQ(get(tree, "/assets/app.js", {{"Range", "bytes=-3"}}).body, "(1)");
  EXPECT_EQ(get(tree, "/assets/app.js", {{"Range", "bytes=99-"}}).status, 416);

  // The error tells a tree without an index page from an empty one. An unknown API path stays a
  // 404 even when there are no assets.
  const server::EmbeddedFile no_index[] = {tree[1]};
  EXPECT_EQ(get(no_index, "/x").body, "{\"error\":\"index.html unavailable\",\"code\":\"internal\"}\n");
  EXPECT_EQ(get({}, "/x").body, "{\"error\":\"SPA assets unavailable\",\"code\":\"internal\"}\n");
  EXPECT_EQ(get({}, "/api/x").status, 404);
  // The compiled-in tree has an index page.
  EXPECT_EQ(get(server::EmbeddedTree(), "/").status, 200);
}

}  // namespace

namespace {

TEST(WriteJSON, GoEscaping) {
  // Besides the usual JSON escapes, <, > and & are escaped, and so is U+2028; a byte that is not
  // valid UTF-8 turns into U+FFFD. The explicit length of 9 keeps the embedded NUL, where a plain
  // literal would stop.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", R"({"error":"plain text"})"},
      {"<a href=\"x\">&</a>", R"({"error":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})"},
      {"tab\there\nline\\", R"({"error":"tab\there\nline\\"})"},
      {std::string("nul\0bell\x07", 9), R"({"error":"nul\u0000bell\u0007"})"},
      {"Việt \xe2\x80\xa8 \xff", "{\"error\":\"Việt \\u2028 \\ufffd\"}"},
  };
  for (auto [in, want] : cases) {
    server::Response w;
    server::writeError(w, 418, in);
    EXPECT_EQ(w.status, 418);
    EXPECT_EQ(*w.Header("Content-Type"), "application/json");
    // A status without a code of its own (418) answers "internal".
    want.insert(want.size() - 1, R"(,"code":"internal")");
    EXPECT_EQ(w.body, want + "\n") << in;
  }
}

}  // namespace
