// One table of whitelist entries driven through the three places that read
// them: the panel's whitelist API, the maintenance command and the edge's
// address match. They must agree on what is an entry and what it admits.
#include <cstdio>

#include <boost/json.hpp>

#include "common/json_read.h"
#include "common/text.h"
#include "edge/client_auth.h"
#include "fakes/fake_store.h"
#include "harness.h"
#include "maintenance.h"

namespace {

using testing_server::Harness;

// A loopback entry is a well-formed address that is refused as needless, so it has its own
// outcome: the panel and the command answer it with a different message than a malformed one.
enum class Want { kStored, kInvalid, kLoopback };

// Refused entries leave both client lists empty, so EdgeMatch has fixed probes for them instead.
struct Case {
  const char* entry;
  Want want;
  const char* stored = "";          // the address as stored when accepted
  std::vector<const char*> inside;  // clients the entry admits
  std::vector<const char*> outside; // clients it does not
};

const std::vector<Case>& Table() {
  // Built once on first use and shared by the three tests, so they judge the very same entries.
  static const std::vector<Case> cases = {
      {"203.0.113.7", Want::kStored, "203.0.113.7", {"203.0.113.7", "::ffff:203.0.113.7"},
       {"203.0.113.8"}},
      {" 203.0.113.7 ", Want::kStored, "203.0.113.7", {"203.0.113.7"}, {"203.0.113.70"}},
      {"10.0.0.0/8", Want::kStored, "10.0.0.0/8", {"10.1.2.3", "10.255.255.255"}, {"11.0.0.1"}},
      {"10.1.2.3/8", Want::kStored, "10.1.2.3/8", {"10.9.9.9"}, {"9.255.255.255"}},
      {"0.0.0.0/0", Want::kStored, "0.0.0.0/0", {"198.51.100.1"}, {"2001:db8::1"}},
      {"2001:db8::1", Want::kStored, "2001:db8::1", {"2001:db8::1"}, {"2001:db8::2"}},
      {"2001:DB8::/32", Want::kStored, "2001:DB8::/32", {"2001:db8:1::5"}, {"2001:db9::1"}},
      // IPv4-mapped IPv6 means the IPv4 host or network.
      {"::ffff:203.0.113.5", Want::kStored, "::ffff:203.0.113.5",
       {"203.0.113.5", "::ffff:203.0.113.5"}, {"203.0.113.6"}},
      {"::ffff:203.0.113.0/120", Want::kStored, "::ffff:203.0.113.0/120", {"203.0.113.77"},
       {"203.0.114.1"}},
      {"127.0.0.1", Want::kLoopback},
      {"127.0.0.5/8", Want::kLoopback},
      {"::1", Want::kLoopback},
      {"::ffff:127.0.0.1", Want::kLoopback},
      {"localhost", Want::kInvalid},
      {" ", Want::kInvalid},
      {"1.2.3", Want::kInvalid},
      {"1.2.3.4/", Want::kInvalid},
      {"1.2.3.4/33", Want::kInvalid},
      {"1.2.3.4/24/1", Want::kInvalid},
      {"01.2.3.4", Want::kInvalid},
      {"2001:db8::/129", Want::kInvalid},
      {"203.0.113.7; drop", Want::kInvalid},
  };
  return cases;
}

std::string CIDRJSON(const char* cidr) {
  return boost::json::serialize(boost::json::object{{"cidr", cidr}, {"note", "n"}});
}

TEST(WhitelistRule, PanelCreateAndUpdate) {
  Harness h;
  auto c = h.LoggedIn();
  auto seed = c->Do("POST", "/api/whitelist", CIDRJSON("198.51.100.1"));
  ASSERT_EQ(seed.status, 200) << seed.body;
  // The seeded row gives the updates below an existing id to aim at.
  const std::string id(common::ParseJSON(seed.body)->as_object().at("id").as_string());
  for (const auto& t : Table()) {
    // Each entry is tried as a new row and as a change to the seeded one. The text splits at its
    // first space: "POST /api/whitelist" gives the method "POST" and the target "/api/whitelist".
    for (const std::string& path : {std::string("POST /api/whitelist"), "PUT /api/whitelist/" + id}) {
      const std::string method = path.substr(0, path.find(' '));
      auto r = c->Do(method, path.substr(path.find(' ') + 1), CIDRJSON(t.entry));
      SCOPED_TRACE(path + " " + t.entry + ": " + r.body);
      switch (t.want) {
        case Want::kStored: {
          // ASSERT leaves the test here, before a refusal's body is searched for a "cidr" member
          // it would not have.
          ASSERT_EQ(r.status, 200);
          auto saved = common::ParseJSON(r.body);
          EXPECT_EQ(saved->as_object().at("cidr").as_string(), t.stored);
          break;
        }
        case Want::kInvalid:
          EXPECT_EQ(r.status, 400);
          // The message quotes the entry as it was sent, blanks included, not a trimmed form.
          EXPECT_EQ(common::ParseJSON(r.body)->as_object().at("error").as_string(),
                    "IP/CIDR không hợp lệ: " + common::Quote(t.entry) +
                        " (cần một địa chỉ IP như 203.0.113.5 hoặc một dải mạng như "
                        "203.0.113.0/24)");
          break;
        case Want::kLoopback:
          EXPECT_EQ(r.status, 400);
          EXPECT_NE(r.body.find("luôn được phép truy cập"), std::string::npos);
          break;
      }
    }
  }
  // Nothing refused reached the store.
  auto list = h.store.ListWhitelist();
  ASSERT_TRUE(list);
  for (const auto& w : *list) {
    EXPECT_EQ(model::CheckWhitelistCIDR(w.CIDR), model::WhitelistCIDRCheck::kOK) << w.CIDR;
  }
}

TEST(WhitelistRule, MaintenanceCommand) {
  for (const auto& t : Table()) {
    // A fresh store per entry, so the size check at the end counts this entry alone.
    fakes::FakeStore store;
    char* buf = nullptr;
    size_t len = 0;
    // The stream grows its own buffer; buf and len are dependable only after a flush or close, and
    // the buffer must then be freed here.
    std::FILE* out = open_memstream(&buf, &len);
    int status = quenlar::runWhitelistCLI(store, false, t.entry, "", "", out);
    std::fclose(out);
    // Copied by length before the buffer is freed, since the trace and the checks below use the
    // text.
    std::string text(buf, len);
    std::free(buf);
    SCOPED_TRACE(std::string(t.entry) + ": " + text);
    switch (t.want) {
      case Want::kStored:
        EXPECT_EQ(status, 0);
        // Compares the first line alone, so further lines of output do not matter.
        EXPECT_EQ(text.substr(0, text.find('\n')), std::string("WHITELIST_ADDED=") + t.stored);
        break;
      case Want::kInvalid:
        EXPECT_EQ(status, 1);
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the message is left open.
        EXPECT_EQ(text.rfind("WHITELIST_ERROR=invalid IP/CIDR \"", 0), 0u);
        break;
      case Want::kLoopback:
        EXPECT_EQ(status, 1);
        EXPECT_EQ(text,
                  "WHITELIST_ERROR=loopback (127.0.0.0/8, ::1) is always allowed; not stored\n");
        break;
    }
    EXPECT_EQ(store.ListWhitelist()->size(), t.want == Want::kStored ? 1u : 0u);
  }
}

TEST(WhitelistRule, EdgeMatch) {
  // An entry that is not stored admits nobody beyond loopback, and does not
  // stop a later entry from matching.
  const model::WhitelistIP later{.ID = "ip-later", .CIDR = "198.51.100.77"};
  for (const auto& t : Table()) {
    SCOPED_TRACE(t.entry);
    const std::vector<model::WhitelistIP> one{{.ID = "ip-1", .CIDR = t.entry}};
    for (const char* ip : t.inside) EXPECT_TRUE(edge::ipAllowed(one, ip)) << ip;
    for (const char* ip : t.outside) EXPECT_FALSE(edge::ipAllowed(one, ip)) << ip;
    if (t.want != Want::kStored) {
      EXPECT_FALSE(edge::ipAllowed(one, "203.0.113.7"));
      EXPECT_FALSE(edge::ipAllowed(one, "10.0.0.1"));
    }
    EXPECT_TRUE(edge::ipAllowed({one[0], later}, "198.51.100.77"));
    // Loopback gets in whatever the list holds, which is why the other two places refuse to store
    // it.
    EXPECT_TRUE(edge::ipAllowed(one, "127.0.0.1"));
  }
}

}  // namespace
