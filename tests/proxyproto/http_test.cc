// HTTP as a proxy speaks it: request heads split at every offset, malformed
// heads, the forwarded head in both persistence modes, Basic credentials and
// the CONNECT a client sends with the status of the answer.
#include "proxyproto/http.h"

#include <gtest/gtest.h>

#include "split.h"

namespace proxyproto::http {
namespace {

using namespace std::string_literals;
using proxyproto_test::WholeOnlyAtEnd;

TEST(HttpHead, TargetsAndHosts) {
  struct Case {
    std::string head;
    std::string method, scheme, host, origin, dial;
  } cases[] = {
      {"GET http://h/a?b=1 HTTP/1.1\r\nHost: other\r\n\r\n", "GET", "http", "h", "/a?b=1", "h:80"},
      {"GET http://user:pw@h:8080 HTTP/1.1\r\n\r\n", "GET", "http", "h:8080", "/", "h:8080"},
      {"GET HTTP://h?q HTTP/1.1\r\n\r\n", "GET", "http", "h", "/?q", "h:80"},
      {"GET ftp://h/f HTTP/1.1\r\n\r\n", "GET", "ftp", "h", "/f", "h:80"},
      {"POST /x HTTP/1.0\nHost: h:81\n\n", "POST", "", "h:81", "/x", "h:81"},
      {"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", "CONNECT", "", "h:443", "", "h:443"},
      {"CONNECT h HTTP/1.1\r\n\r\n", "CONNECT", "", "h", "", "h:80"},
      {"CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n", "CONNECT", "", "[2001:db8::1]:443", "",
       "[2001:db8::1]:443"},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS", "", "h", "*", "h:80"},
  };
  for (const auto& c : cases) {
    auto r = WholeOnlyAtEnd(c.head, ParseRequestHead);
    const RequestHead& req = r.value;
    EXPECT_EQ(req.method, c.method) << c.head;
    EXPECT_EQ(req.scheme, c.scheme) << c.head;
    EXPECT_EQ(req.host, c.host) << c.head;
    EXPECT_EQ(req.origin_target, c.origin) << c.head;
    EXPECT_EQ(DialTarget(req), c.dial) << c.head;
  }
}

TEST(HttpHead, RejectsMalformed) {
  std::string cases[] = {
      "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s + "\r\n\r\n",  // SOCKS4 with a blank tail
      "NOT A REQUEST LINE\r\n\r\n",
      "GET /\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / FOO/1.1\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "GET / HTTP/1.1\r\n: empty name\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",
      "GET h/x HTTP/1.1\r\n\r\n",
      "\r\n\r\n",
      "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n\r\n",
  };
  for (const auto& c : cases) {
    auto r = ParseRequestHead(c);
    EXPECT_EQ(r.status, Parse::kError) << c.substr(0, 60);
    EXPECT_FALSE(r.error.empty());
  }
  // A long line without its end yet is refused once it passes the limit.
  EXPECT_EQ(ParseRequestHead("GET /" + std::string(1000, 'a')).status, Parse::kNeedMore);
  EXPECT_EQ(ParseRequestHead("GET /" + std::string(kMaxHead, 'a')).status, Parse::kError);
}

TEST(HttpHead, ForwardHeadIsOriginFormWithoutProxyHeaders) {
  struct Case {
    std::string in;
    Persistence p;
    std::string out;
  } cases[] = {
      {"GET http://h/a?b=1 HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\nAccept: */*\r\n"
       "Proxy-Connection: keep-alive\r\nUser-Agent: curl/7.88\r\nHost: h\r\nX-Trace: 1\r\n\r\n",
       Persistence::kAsClient,
       "GET /a?b=1 HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/7.88\r\nAccept: */*\r\n"
       "X-Trace: 1\r\n\r\n"},
      // An HTTP/1.0 client without keep-alive expects the close to be said.
      {"POST /up HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", Persistence::kAsClient,
       "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
      {"GET / HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", Persistence::kAsClient,
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"},
      // Closing mode: the client's own connection headers go, one close is said.
      {"GET http://u:p@example.com:8080/a?b HTTP/1.1\r\nHost: example.com:8080\r\n"
       "Proxy-Authorization: Basic dTpw\r\nProxy-Connection: keep-alive\r\n"
       "Connection: keep-alive\r\nKeep-Alive: 300\r\nContent-Length: 3\r\n\r\n",
       Persistence::kClose,
       "GET /a?b HTTP/1.1\r\nHost: example.com:8080\r\nContent-Length: 3\r\n"
       "Connection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto r = ParseRequestHead(c.in);
    ASSERT_EQ(r.status, Parse::kDone) << c.in;
    EXPECT_EQ(BuildForwardHead(r.value, c.p), c.out);
  }
}

TEST(HttpBasicAuth, DecodesOnlyBasicCredentials) {
  struct Case {
    std::string value, user, pass;
  } cases[] = {
      {"Basic dTpw", "u", "p"},                     // "u:p"
      {"Basic dXNlcjpwYXNz", "user", "pass"},       // "user:pass"
      {"Basic dXNlcjpwYXM=", "user", "pas"},        // padded
      {"Basic dXNlcjpwYXM", "user", "pas"},         // same without padding
      {"Basic dXNlcjpwOnc6eA==", "user", "p:w:x"},  // split at the first colon
      {"Basic dXNlcg==", "user", ""},               // no colon
      {"basic dTpw", "u", "p"},                     // the scheme in any case
      {"BASIC dTpw", "u", "p"},
      {"bAsIc \t  dTpw \t", "u", "p"},              // any run of blanks
      {"\tBasic\tdTpw", "u", "p"},
      {"BasicdTpw", "", ""},                        // no blank: another scheme
      {"Basics dTpw", "", ""},
      {"Basic dT pw", "", ""},                      // blanks inside the token
      {"Basic !!!!", "", ""},
      {"Bearer dTpw", "", ""},
      {"Basic", "", ""},
  };
  for (const auto& c : cases) {
    auto [u, p] = ParseBasicAuth(c.value);
    EXPECT_EQ(u, c.user) << c.value;
    EXPECT_EQ(p, c.pass) << c.value;
  }
  EXPECT_EQ(BasicAuthValue("a", "b"), "Basic YTpi");
  EXPECT_EQ(BasicAuthValue("ab", ""), "Basic YWI6");
  auto [u, p] = ParseBasicAuth(BasicAuthValue("na:me", "pa:ss"));
  EXPECT_EQ(u, "na");  // a user name with ":" cannot be told apart
  EXPECT_EQ(p, "me:pa:ss");
}

TEST(HttpClient, ConnectRequestAndResponseStatus) {
  EXPECT_EQ(ConnectRequest("h:443", ""), "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n");
  EXPECT_EQ(ConnectRequest("h:443", "Basic YTpi"),
            "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\nProxy-Authorization: Basic YTpi\r\n\r\n");

  auto ok = WholeOnlyAtEnd("HTTP/1.1 200 Connection established\r\n\r\n"s, ParseResponseStatus);
  EXPECT_EQ(ok.value, 200);
  EXPECT_EQ(WholeOnlyAtEnd("HTTP/1.0 407\r\nProxy-Authenticate: Basic\r\n\r\n"s, ParseResponseStatus)
                .value,
            407);
  for (std::string bad : {"SSH-2.0-OpenSSH\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n", "HTTP/1.1\r\n\r\n"}) {
    EXPECT_EQ(ParseResponseStatus(bad).status, Parse::kError) << bad;
  }
  EXPECT_EQ(ParseResponseStatus(std::string(kMaxHead + 1, 'a')).status, Parse::kError);
}

}  // namespace
}  // namespace proxyproto::http
