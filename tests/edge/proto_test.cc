// Sans-I/O protocol pieces of the edge: SOCKS5 both sides, HTTP heads, Basic
// credentials, the authentication decision and whitelist matching.
#include <gtest/gtest.h>

#include "edge/auth.h"
#include "edge/http_head.h"
#include "edge/socks5.h"
#include "net_util.h"

namespace edge {
namespace {

using edge_test::Hex;
using namespace std::string_literals;

// Feeds the message split at every offset: the parser must ask for more on
// every proper prefix and agree on the whole.
template <class ParseFn>
void ExpectWholeOnlyAtEnd(const std::string& msg, ParseFn parse) {
  for (size_t cut = 0; cut < msg.size(); ++cut) {
    EXPECT_EQ(parse(std::string_view(msg).substr(0, cut)).status, Parse::kNeedMore)
        << "prefix " << cut << " of " << Hex(msg);
  }
  auto r = parse(msg + "TRAILING");
  EXPECT_EQ(r.status, Parse::kDone);
  EXPECT_EQ(r.consumed, msg.size());
}

TEST(EdgeSocks5Server, RequestsByAddressType) {
  struct Case {
    std::string bytes;
    std::string target;
  } cases[] = {
      {"\x05\x01\x00\x01\x0a\x00\x00\x01\x00\x50"s, "10.0.0.1:80"},
      {"\x05\x01\x00\x03\x0b" "example.com\x01\xbb"s, "example.com:443"},
      {"\x05\x01\x00\x04"s + "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x1f\x90"s,
       "[2001:db8::1]:8080"},
      {"\x05\x01\x00\x04"s + std::string(10, '\0') + "\xff\xff\x01\x02\x03\x04\x00\x16"s,
       "1.2.3.4:22"},
  };
  for (const auto& c : cases) {
    socks5::Request req;
    ExpectWholeOnlyAtEnd(c.bytes, [&](std::string_view in) { return socks5::ParseRequest(in, req); });
    EXPECT_EQ(req.Target(), c.target);
  }
}

TEST(EdgeSocks5Server, RequestErrorsAndOtherCommands) {
  socks5::Request req;
  EXPECT_EQ(socks5::ParseRequest("\x04\x01\x00\x01"s, req).status, Parse::kError);
  EXPECT_EQ(socks5::ParseRequest("\x05\x01\x00\x05"s, req).status, Parse::kError);
  auto r = socks5::ParseRequest("\x05\x03\x00\x05"s, req);  // UDP ASSOCIATE: answered 0x07
  EXPECT_EQ(r.status, Parse::kDone);
  EXPECT_EQ(r.consumed, 4u);
  EXPECT_EQ(req.cmd, 3);
  auto rep = socks5::Reply(socks5::kRepCmdUnsupported);
  EXPECT_EQ(std::string(rep.data(), rep.size()), "\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s);
}

TEST(EdgeSocks5Server, GreetingAndUserPass) {
  socks5::Greeting g;
  ExpectWholeOnlyAtEnd("\x02\x00\x02"s, [&](std::string_view in) { return socks5::ParseGreeting(in, g); });
  EXPECT_TRUE(g.offers_none);
  EXPECT_TRUE(g.offers_userpass);
  socks5::UserPass up;
  ExpectWholeOnlyAtEnd("\x01\x03" "bob\x02pw"s, [&](std::string_view in) { return socks5::ParseUserPass(in, up); });
  EXPECT_EQ(up.user, "bob");
  EXPECT_EQ(up.password, "pw");
  ExpectWholeOnlyAtEnd("\x07\x00\x00"s, [&](std::string_view in) { return socks5::ParseUserPass(in, up); });
  EXPECT_EQ(up.user, "");
  EXPECT_EQ(up.password, "");
}

TEST(EdgeSocks5Client, GreetingAndRequestBytes) {
  auto g = socks5::BuildAuthGreeting("port-8080", "s3cret");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, "\x05\x01\x02\x01\x09port-8080\x06s3cret"s);
  auto r = socks5::BuildConnect("h:443");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "\x05\x01\x00\x03\x01h\x01\xbb"s);
  r = socks5::BuildConnect("[2001:db8::1]:443");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "\x05\x01\x00\x03\x0b" "2001:db8::1\x01\xbb"s);
  r = socks5::BuildConnect("example.com:https");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->substr(r->size() - 2), "\x01\xbb"s);
}

TEST(EdgeSocks5Client, Errors) {
  EXPECT_EQ(socks5::BuildAuthGreeting(std::string(256, 'u'), "p").error().Text(),
            "socks5: credential too long");
  EXPECT_EQ(socks5::BuildAuthGreeting("u", std::string(256, 'p')).error().Text(),
            "socks5: credential too long");
  EXPECT_EQ(socks5::BuildConnect("nohost").error().Text(),
            "socks5: bad target \"nohost\": address nohost: missing port in address");
  EXPECT_EQ(socks5::BuildConnect("h:nosuchsvc").error().Text(),
            "socks5: bad port \"nosuchsvc\": lookup tcp/nosuchsvc: unknown port");
  EXPECT_EQ(socks5::BuildConnect("h:70000").error().Text(),
            "socks5: bad port \"70000\": address 70000: invalid port");
  EXPECT_FALSE(socks5::BuildConnect(std::string(256, 'a') + ":80"));
  EXPECT_FALSE(socks5::BuildConnect(":80"));
}

TEST(EdgeSocks5Client, CoreReplies) {
  struct Case {
    std::string bytes;
    Parse status;
    size_t consumed;
    std::string err;
  } auth[] = {
      {"\x05\x02\x01\x00"s, Parse::kDone, 4, ""},
      {"\x05\x00"s, Parse::kError, 0, "socks5: server rejected auth method 0"},
      {"\x05\xff"s, Parse::kError, 0, "socks5: server rejected auth method 255"},
      {"\x05\x02\x01\x01"s, Parse::kError, 0, "socks5: authentication failed"},
      {"\x05\x02\x01"s, Parse::kNeedMore, 0, ""},
  };
  for (const auto& c : auth) {
    core::Error err("");
    auto r = socks5::ParseAuthReplies(c.bytes, err);
    EXPECT_EQ(r.status, c.status) << Hex(c.bytes);
    EXPECT_EQ(r.consumed, c.consumed);
    if (c.status == Parse::kError) {
      EXPECT_EQ(err.Text(), c.err);
    }
  }
  Case connect[] = {
      {"\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90"s, Parse::kDone, 10, ""},
      {"\x05\x00\x00\x03\x02hh\x00\x50"s, Parse::kDone, 9, ""},
      {"\x05\x00\x00\x04"s + std::string(18, '\0'), Parse::kDone, 22, ""},
      {"\x05\x00\x00\x04"s + std::string(17, '\0'), Parse::kNeedMore, 0, ""},
      {"\x05\x05\x00\x01"s, Parse::kError, 0, "socks5: CONNECT failed, rep=5"},
      {"\x05\x00\x00\x07"s, Parse::kError, 0, "socks5: unknown bound-address type 7"},
  };
  for (const auto& c : connect) {
    core::Error err("");
    auto r = socks5::ParseConnectReply(c.bytes, err);
    EXPECT_EQ(r.status, c.status) << Hex(c.bytes);
    EXPECT_EQ(r.consumed, c.consumed);
    if (c.status == Parse::kError) {
      EXPECT_EQ(err.Text(), c.err);
    }
  }
}

model::Port P(std::string mode, std::string user = "", std::string pass = "") {
  model::Port p;
  p.ID = "port-1";
  p.PortNumber = 8080;
  p.AuthMode = std::move(mode);
  p.Username = std::move(user);
  p.Password = std::move(pass);
  p.Enabled = true;
  return p;
}

// Method choice and the final decision for a SOCKS5 client, by auth mode,
// offered methods, whitelist result and presented credentials.
TEST(EdgeAuth, Socks5MethodAndDecisionTable) {
  struct Case {
    std::string mode;
    bool none, userpass;  // offered
    bool ip_ok;
    std::string user, pass;  // presented when 0x02 is chosen
    uint8_t method;
    bool admitted;
  } cases[] = {
      {"open", true, false, false, "", "", 0x00, true},
      {"open", false, false, false, "", "", 0x00, true},  // only GSSAPI offered
      {"userpass", true, false, true, "", "", 0xFF, false},
      {"userpass", false, true, false, "u", "p", 0x02, true},
      {"userpass", false, true, false, "u", "x", 0x02, false},
      {"whitelist", true, true, true, "any", "thing", 0x02, true},
      {"whitelist", true, false, true, "", "", 0x00, true},
      {"whitelist", true, false, false, "", "", 0xFF, false},
      {"whitelist", false, true, false, "u", "p", 0x02, true},
      {"whitelist", false, true, false, "u", "bad", 0x02, false},
      {"whitelist_userpass", true, true, true, "u", "p", 0x02, true},
      {"whitelist_userpass", true, true, false, "u", "p", 0x02, false},
      {"whitelist_userpass", true, true, true, "u", "bad", 0x02, false},
      {"whitelist_userpass", true, false, true, "", "", 0xFF, false},
      {"", true, false, true, "", "", 0x00, false},
      {"bogus", true, true, true, "u", "p", 0x00, false},
  };
  for (const auto& c : cases) {
    auto port = P(c.mode, "u", "p");
    socks5::Greeting g{c.none, c.userpass};
    auto ip = [&] { return c.ip_ok; };
    uint8_t m = socks5::ChooseMethod(c.mode, g, ip);
    EXPECT_EQ(m, c.method) << c.mode << " none=" << c.none << " up=" << c.userpass;
    bool admitted = m != 0xFF && (m == 0x02 ? CheckAuth(port, c.user, c.pass, ip)
                                            : CheckAuth(port, "", "", ip));
    EXPECT_EQ(admitted, c.admitted) << c.mode << " ip_ok=" << c.ip_ok << " " << c.user;
  }
}

TEST(EdgeAuth, CredentialsNeedBothStoredValues) {
  auto no = [] { return false; };
  EXPECT_FALSE(CheckAuth(P("userpass", "u", ""), "u", "", no));
  EXPECT_FALSE(CheckAuth(P("userpass", "", "p"), "", "p", no));
  EXPECT_FALSE(CheckAuth(P("userpass", "u", "p"), "U", "p", no));
  EXPECT_FALSE(CheckAuth(P("whitelist"), "", "", no));
}

TEST(EdgeAuth, IPAllowed) {
  auto wl = [](std::vector<std::string> cidrs) {
    std::vector<model::WhitelistIP> out;
    for (auto& c : cidrs) out.push_back({"ip-x", c, "", ""});
    return out;
  };
  struct Case {
    std::vector<std::string> entries;
    std::string ip;
    bool allowed;
  } cases[] = {
      {{"203.0.113.7"}, "203.0.113.7", true},
      {{"203.0.113.7"}, "203.0.113.8", false},
      {{"2001:db8::1"}, "2001:db8::1", true},
      {{"2001:db8::1"}, "2001:db8::2", false},
      {{"10.0.0.0/8"}, "10.255.1.2", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"not-an-ip", "198.51.100.0/24"}, "198.51.100.9", true},
      {{"not-an-ip"}, "198.51.100.9", false},
      {{}, "127.0.0.1", true},
      {{}, "127.9.9.9", true},
      {{}, "::1", true},
      {{}, "::ffff:127.0.0.1", true},
      {{"203.0.113.7"}, "::ffff:203.0.113.7", true},
      {{"203.0.113.7"}, "", false},
      {{"203.0.113.7"}, "host.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IPAllowed(wl(c.entries), c.ip), c.allowed) << c.ip;
  }
}

TEST(EdgeHTTPHead, ParsesTargetsAndHosts) {
  struct Case {
    std::string head;
    std::string method, host, origin, dial;
  } cases[] = {
      {"GET http://h/a?b=1 HTTP/1.1\r\nHost: other\r\n\r\n", "GET", "h", "/a?b=1", "h:80"},
      {"GET http://user:pw@h:8080 HTTP/1.1\r\n\r\n", "GET", "h:8080", "/", "h:8080"},
      {"GET http://h?q HTTP/1.1\r\n\r\n", "GET", "h", "/?q", "h:80"},
      {"POST /x HTTP/1.0\nHost: h:81\n\n", "POST", "h:81", "/x", "h:81"},
      {"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", "CONNECT", "h:443", "", "h:443"},
      {"CONNECT h HTTP/1.1\r\n\r\n", "CONNECT", "h", "", "h:80"},
      {"CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n", "CONNECT", "[2001:db8::1]:443", "",
       "[2001:db8::1]:443"},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS", "h", "*", "h:80"},
  };
  for (const auto& c : cases) {
    http::RequestHead req;
    ExpectWholeOnlyAtEnd(c.head, [&](std::string_view in) { return http::ParseRequestHead(in, req); });
    EXPECT_EQ(req.method, c.method) << c.head;
    EXPECT_EQ(req.host, c.host) << c.head;
    EXPECT_EQ(req.origin_target, c.origin) << c.head;
    EXPECT_EQ(http::DialTarget(req), c.dial) << c.head;
  }
}

TEST(EdgeHTTPHead, RejectsMalformed) {
  std::string cases[] = {
      "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s + "\r\n\r\n",  // SOCKS4 with a blank tail
      "GET /\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / FOO/1.1\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",
      "GET h/x HTTP/1.1\r\n\r\n",
      "\r\n\r\n",
      "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n\r\n",
  };
  for (const auto& c : cases) {
    http::RequestHead req;
    EXPECT_EQ(http::ParseRequestHead(c, req).status, Parse::kError) << c.substr(0, 60);
  }
  http::RequestHead req;
  // A long line without its end yet is refused once it passes the limit.
  EXPECT_EQ(http::ParseRequestHead("GET /" + std::string(1000, 'a'), req).status, Parse::kNeedMore);
  EXPECT_EQ(http::ParseRequestHead("GET /" + std::string(http::kMaxHead, 'a'), req).status,
            Parse::kError);
}

TEST(EdgeHTTPHead, ForwardHeadIsOriginFormWithoutProxyHeaders) {
  http::RequestHead req;
  std::string in =
      "GET http://h/a?b=1 HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\nAccept: */*\r\n"
      "Proxy-Connection: keep-alive\r\nUser-Agent: curl/7.88\r\nHost: h\r\nX-Trace: 1\r\n\r\n";
  ASSERT_EQ(http::ParseRequestHead(in, req).status, Parse::kDone);
  EXPECT_EQ(http::BuildForwardHead(req),
            "GET /a?b=1 HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/7.88\r\nAccept: */*\r\n"
            "X-Trace: 1\r\n\r\n");

  std::string post =
      "POST /up HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(http::ParseRequestHead(post, req).status, Parse::kDone);
  EXPECT_EQ(http::BuildForwardHead(req),
            "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
}

TEST(EdgeHTTPHead, BasicAuth) {
  struct Case {
    std::string value, user, pass;
  } cases[] = {
      {"Basic dTpw", "u", "p"},                        // "u:p"
      {"Basic dXNlcjpwYXNz", "user", "pass"},          // "user:pass"
      {"Basic dXNlcjpwYXM=", "user", "pas"},           // padded
      {"Basic dXNlcjpwYXM", "user", "pas"},            // same without padding
      {"Basic dXNlcjpwOnc6eA==", "user", "p:w:x"},     // split at the first colon
      {"Basic dXNlcg==", "user", ""},                  // no colon
      {"basic dTpw", "", ""},                          // scheme is case-sensitive
      {"Basic !!!!", "", ""},
      {"Bearer dTpw", "", ""},
      {"Basic", "", ""},
  };
  for (const auto& c : cases) {
    auto [u, p] = http::ParseBasicAuth(c.value);
    EXPECT_EQ(u, c.user) << c.value;
    EXPECT_EQ(p, c.pass) << c.value;
  }
}

}  // namespace
}  // namespace edge
