// The edge's authentication decision: the SOCKS5 method by auth mode, the
// credential rule and whitelist matching.
#include <gtest/gtest.h>

#include "edge/client_auth.h"

namespace edge {
namespace {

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
      // Only user name and password offered: chosen, and any pair passes.
      {"open", false, true, false, "any", "thing", 0x02, true},
      {"", false, true, true, "u", "p", 0x02, false},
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
    proxyproto::socks5::Greeting g;
    if (c.none) g.methods.push_back(0x00);
    if (c.userpass) g.methods.push_back(0x02);
    if (!c.none && !c.userpass) g.methods.push_back(0x01);  // GSSAPI only
    auto ip = [&] { return c.ip_ok; };
    uint8_t m = ChooseSocks5Method(c.mode, g, ip);
    EXPECT_EQ(m, c.method) << c.mode << " none=" << c.none << " up=" << c.userpass;
    bool admitted = m != 0xFF && (m == 0x02 ? checkAuth(port, c.user, c.pass, ip)
                                            : checkAuth(port, "", "", ip));
    EXPECT_EQ(admitted, c.admitted) << c.mode << " ip_ok=" << c.ip_ok << " " << c.user;
  }
}

TEST(EdgeAuth, CredentialsNeedBothStoredValues) {
  auto no = [] { return false; };
  EXPECT_FALSE(checkAuth(P("userpass", "u", ""), "u", "", no));
  EXPECT_FALSE(checkAuth(P("userpass", "", "p"), "", "p", no));
  EXPECT_FALSE(checkAuth(P("userpass", "u", "p"), "U", "p", no));
  EXPECT_FALSE(checkAuth(P("whitelist"), "", "", no));
}

// Stored values are UTF-8; clients send them as UTF-8 (curl) or ISO-8859-1
// (python-requests), and both are the same credential.
TEST(EdgeAuth, CredentialsInUtf8OrLatin1) {
  auto no = [] { return false; };
  const std::string user = "j\xC3\xBCrgen", pass = "p\xC3\xA4ss\xC3\x9F";  // "jürgen", "päsß"
  const std::string user_l1 = "j\xFCrgen", pass_l1 = "p\xE4ss\xDF";
  auto port = P("userpass", user, pass);
  struct Case {
    std::string user, pass;
    bool ok;
  } cases[] = {
      {user, pass, true},
      {user_l1, pass_l1, true},
      {user_l1, pass, true},   // each field on its own
      {user, pass_l1 + "x", false},
      {"jurgen", pass, false},
      {"j\xC3\xBC", pass, false},
      {user.substr(0, 2), pass_l1, false},  // half a UTF-8 sequence
  };
  for (const auto& c : cases) EXPECT_EQ(checkAuth(port, c.user, c.pass, no), c.ok) << c.user;

  // Characters beyond ISO-8859-1 have only the UTF-8 form.
  const std::string vi = "m\xE1\xBA\xADt";  // "mật"
  EXPECT_TRUE(checkAuth(P("userpass", "u", vi), "u", vi, no));
  EXPECT_FALSE(latin1Form(vi).has_value());
  EXPECT_FALSE(latin1Form("ascii").has_value());
  EXPECT_FALSE(latin1Form("\xFF\xFE").has_value());  // not UTF-8
  EXPECT_EQ(latin1Form(user), user_l1);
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
    EXPECT_EQ(ipAllowed(wl(c.entries), c.ip), c.allowed) << c.ip;
  }
}

}  // namespace
}  // namespace edge
