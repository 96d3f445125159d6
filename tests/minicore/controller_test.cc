// The controller against a running minicore: authentication, version, the
// /connections and /traffic WebSocket feeds, deleting a connection, replacing
// the configuration and re-reading a provider while connections stay open.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "harness.h"

namespace mctest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A blocking WebSocket client; reads fail after 3 s instead of hanging.
class WsClient {
 public:
  // Returns an empty string on success, else the handshake error.
  std::string Open(uint16_t port, const std::string& target, const std::string& bearer) {
    boost::system::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return ec.message();
    timeval tv{3, 0};
    setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
      if (!bearer.empty()) req.set(beast::http::field::authorization, "Bearer " + bearer);
    }));
    websocket::response_type res;
    ws_.handshake(res, "127.0.0.1", target, ec);
    if (ec) return ec.message() + " (status " + std::to_string(res.result_int()) + ")";
    return "";
  }
  // The next message as JSON; null on error.
  boost::json::value Next() {
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws_.read(b, ec);
    if (ec) return nullptr;
    return boost::json::parse(beast::buffers_to_string(b.data()), ec);
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
};

boost::json::value Body(const RunResult& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.out.substr(0, r.out.rfind('\n')), ec);
  return ec ? boost::json::value(nullptr) : v;
}
std::string Code(const RunResult& r) { return r.out.substr(r.out.rfind('\n') + 1); }

class MinicoreController : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    ASSERT_TRUE(mc_.Start(Config("MATCH,DIRECT"), {port_}));
  }
  // One listener with user u1 whose sub-rule list is a rule-set line and `last`.
  std::string Config(const std::string& last, const std::string& user = "u1") {
    return "listeners:\n  - {name: edge, type: mixed, listen: 127.0.0.1, port: " + std::to_string(port_) +
           ", users: [{username: " + user + ", password: pw}]}\n"
           "rule-providers:\n  rs: {type: file, behavior: classical, format: yaml, path: ./rules/rs.yaml}\n"
           "sub-rules:\n  p-1:\n    - RULE-SET,rs,REJECT\n    - \"" + last + "\"\n"
           "rules:\n  - SUB-RULE,(IN-USER," + user + "),p-1\n  - MATCH,REJECT\n";
  }
  void SetUpProvider(const std::string& text) { WriteFile(mc_.home + "/rules/rs.yaml", text); }
  int Open(const std::string& user = "u1") { return Socks5Connect(port_, user, "pw", "localhost", echo_.Port()); }
  // The connection list of the next snapshot that satisfies `want`.
  boost::json::value WaitSnapshot(WsClient& ws, const std::function<bool(const boost::json::value&)>& want) {
    for (int i = 0; i < 40; ++i) {
      boost::json::value v = ws.Next();
      if (v.is_null()) return nullptr;
      if (want(v.at("connections"))) return v;
    }
    return nullptr;
  }
  // True when a fresh connection works (DIRECT), false when it is closed at once.
  bool Routed(const std::string& user = "u1") {
    int fd = Open(user);
    if (fd < 0) return false;
    bool ok = EchoRoundTrip(fd, "probe");
    ::close(fd);
    return ok;
  }

  EchoServer echo_;
  Minicore mc_;
  uint16_t port_ = 0;
};

TEST_F(MinicoreController, AuthAndVersion) {
  RunResult r = Curl({mc_.Api() + "/version"});
  EXPECT_EQ(Code(r), "401");
  EXPECT_EQ(Body(r), boost::json::parse(R"({"message":"Unauthorized"})"));
  r = Curl({"-H", "Authorization: Bearer wrong", mc_.Api() + "/version"});
  EXPECT_EQ(Code(r), "401");
  r = Curl({"-H", "Authorization: bearer " + mc_.secret, mc_.Api() + "/version"});
  EXPECT_EQ(Code(r), "401");
  r = mc_.Call("GET", "/version");
  EXPECT_EQ(Code(r), "200");
  EXPECT_TRUE(Body(r).at("meta").as_bool());
  EXPECT_TRUE(Body(r).at("version").as_string().starts_with("v1.19"));

  WsClient no_auth, bad_token, token;
  EXPECT_NE(no_auth.Open(mc_.controller, "/connections?interval=1000", ""), "");
  EXPECT_NE(bad_token.Open(mc_.controller, "/traffic?token=nope", ""), "");
  ASSERT_EQ(token.Open(mc_.controller, "/traffic?token=" + mc_.secret, ""), "");
  boost::json::value t = token.Next();
  ASSERT_TRUE(t.is_object());
  EXPECT_TRUE(t.at("up").is_int64() || t.at("up").is_uint64());
  EXPECT_TRUE(t.at("down").is_int64() || t.at("down").is_uint64());
}

TEST_F(MinicoreController, ConnectionsFeedTracksAndDeleteCloses) {
  SetUpProvider("payload:\n  - DOMAIN,never.test\n");
  ASSERT_EQ(mc_.Call("PUT", "/providers/rules/rs", "{}").out, "\n204");
  WsClient ws;
  ASSERT_EQ(ws.Open(mc_.controller, "/connections?interval=100", mc_.secret), "");
  boost::json::value first = ws.Next();
  ASSERT_TRUE(first.is_object());
  EXPECT_TRUE(first.at("connections").is_null());

  int fd = Open();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(EchoRoundTrip(fd, std::string(1000, 'x')));
  auto has_one = [](const boost::json::value& c) { return c.is_array() && c.as_array().size() == 1; };
  boost::json::value snap = WaitSnapshot(ws, [&](const boost::json::value& c) {
    return has_one(c) && c.as_array()[0].at("upload").as_int64() >= 1000;
  });
  ASSERT_TRUE(snap.is_object());
  const auto& conn = snap.at("connections").as_array()[0].as_object();
  std::string id(conn.at("id").as_string());
  EXPECT_EQ(conn.at("download").as_int64(), 1000);
  EXPECT_EQ(conn.at("chains"), boost::json::parse(R"(["DIRECT"])"));
  EXPECT_EQ(conn.at("rule").as_string(), "SubRules");
  EXPECT_EQ(conn.at("rulePayload").as_string(), "(IN-USER,u1)");
  const auto& md = conn.at("metadata").as_object();
  EXPECT_EQ(md.at("host").as_string(), "localhost");
  EXPECT_EQ(md.at("sniffHost").as_string(), "");
  EXPECT_EQ(md.at("inboundUser").as_string(), "u1");
  EXPECT_EQ(md.at("inboundName").as_string(), "edge");
  EXPECT_EQ(md.at("type").as_string(), "Socks5");
  EXPECT_EQ(md.at("destinationPort").as_string(), std::to_string(echo_.Port()));
  EXPECT_TRUE(md.at("sourcePort").is_string());

  // More bytes: same id, counters grow.
  ASSERT_TRUE(EchoRoundTrip(fd, std::string(500, 'y')));
  snap = WaitSnapshot(ws, [&](const boost::json::value& c) {
    return has_one(c) && c.as_array()[0].at("download").as_int64() >= 1500;
  });
  ASSERT_TRUE(snap.is_object());
  EXPECT_EQ(snap.at("connections").as_array()[0].at("id").as_string(), id);
  EXPECT_GE(snap.at("uploadTotal").as_int64(), 1500);

  EXPECT_EQ(mc_.Call("DELETE", "/connections/no-such-id").out, "\n204");
  EXPECT_TRUE(EchoRoundTrip(fd, "still"));
  EXPECT_EQ(mc_.Call("DELETE", "/connections/" + id).out, "\n204");
  EXPECT_TRUE(ClosedWithin(fd, std::chrono::seconds(2)));
  ::close(fd);
  EXPECT_TRUE(WaitSnapshot(ws, [](const boost::json::value& c) { return c.is_null(); }).is_object());
}

TEST_F(MinicoreController, ConfigReloadSwapsRulesAndKeepsOpenConnections) {
  SetUpProvider("payload: []\n");
  ASSERT_EQ(mc_.Call("PUT", "/providers/rules/rs", "{}").out, "\n204");
  int fd = Open();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(EchoRoundTrip(fd, "before"));

  WriteFile(mc_.ConfigPath(), "secret: ignored-by-reload\n" + Config("DOMAIN,localhost,REJECT"));
  RunResult r = mc_.Call("PUT", "/configs?force=true", R"({"path":")" + mc_.ConfigPath() + R"("})");
  EXPECT_EQ(r.out, "\n204");
  // The open connection lives on; new ones follow the new rules.
  EXPECT_TRUE(EchoRoundTrip(fd, "after"));
  EXPECT_FALSE(Routed());
  // The controller's secret is not changed by PUT /configs.
  EXPECT_EQ(Code(mc_.Call("GET", "/version")), "200");

  struct Bad {
    const char* name;
    std::string body;
    const char* message;
  } bad[] = {
      {"not JSON", "{", "Body invalid"},
      {"relative path", R"({"path":"config.yaml"})", "path is not a absolute path"},
      {"outside the home directory", R"({"path":"/etc/hostname"})", "path is not subpath of home directory"},
      {"missing file", R"({"path":")" + mc_.home + R"(/nope.yaml"})", "No such file"},
      {"broken rules", "", "rules[0] [DOMAIN,x,up-nowhere] error: proxy [up-nowhere] not found"},
  };
  WriteFile(mc_.home + "/broken.yaml", "rules:\n  - DOMAIN,x,up-nowhere\n");
  bad[4].body = R"({"path":")" + mc_.home + R"(/broken.yaml"})";
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    r = mc_.Call("PUT", "/configs?force=true", b.body);
    EXPECT_EQ(Code(r), "400");
    std::string msg(Body(r).at("message").as_string());
    EXPECT_NE(msg.find(b.message), std::string::npos) << msg;
  }
  // A refused configuration leaves the running one in place.
  EXPECT_TRUE(EchoRoundTrip(fd, "again"));
  EXPECT_FALSE(Routed());
  ::close(fd);

  // {} re-reads the -f file.
  WriteFile(mc_.ConfigPath(), Config("MATCH,DIRECT"));
  EXPECT_EQ(mc_.Call("PUT", "/configs?force=true", "{}").out, "\n204");
  EXPECT_TRUE(Routed());
}

TEST_F(MinicoreController, ChangedListenerReopensAndOpenConnectionsSurvive) {
  SetUpProvider("payload: []\n");
  ASSERT_EQ(mc_.Call("PUT", "/providers/rules/rs", "{}").out, "\n204");
  int fd = Open("u1");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(EchoRoundTrip(fd, "before"));
  WriteFile(mc_.ConfigPath(), Config("MATCH,DIRECT", "u2"));
  ASSERT_EQ(mc_.Call("PUT", "/configs?force=true", "{}").out, "\n204");
  EXPECT_TRUE(EchoRoundTrip(fd, "after"));
  EXPECT_EQ(Open("u1"), -1);  // refused at the RFC 1929 step now
  EXPECT_TRUE(Routed("u2"));
  ::close(fd);
}

TEST_F(MinicoreController, SighupRereadsTheFile) {
  SetUpProvider("payload: []\n");
  ASSERT_EQ(mc_.Call("PUT", "/providers/rules/rs", "{}").out, "\n204");
  ASSERT_TRUE(Routed());
  WriteFile(mc_.ConfigPath(), "external-controller: 127.0.0.1:" + std::to_string(mc_.controller) +
                                  "\nsecret: " + mc_.secret + "\n" + Config("MATCH,REJECT"));
  ASSERT_EQ(::kill(mc_.proc.Pid(), SIGHUP), 0);
  bool rejected = false;
  for (int i = 0; i < 100 && !rejected; ++i) {
    rejected = !Routed();
    if (!rejected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(rejected);
  EXPECT_TRUE(mc_.proc.Running());
  EXPECT_EQ(Code(mc_.Call("GET", "/version")), "200");
}

TEST_F(MinicoreController, ProviderReloadRereadsOneFile) {
  SetUpProvider("payload: []\n");
  ASSERT_EQ(mc_.Call("PUT", "/providers/rules/rs", "{}").out, "\n204");
  EXPECT_TRUE(Routed());
  SetUpProvider("payload:\n  - DOMAIN,localhost\n");
  ASSERT_EQ(mc_.Call("PUT", "/providers/rules/rs", "{}").out, "\n204");
  EXPECT_FALSE(Routed());

  // A one-line file without its newline fails; the loaded rules stay.
  SetUpProvider("payload: []");
  RunResult r = mc_.Call("PUT", "/providers/rules/rs", "{}");
  EXPECT_EQ(Code(r), "503");
  EXPECT_NE(std::string(Body(r).at("message").as_string()).find("payload"), std::string::npos);
  EXPECT_FALSE(Routed());

  r = mc_.Call("PUT", "/providers/rules/unknown", "{}");
  EXPECT_EQ(Code(r), "404");
  EXPECT_EQ(Body(r), boost::json::parse(R"({"message":"Resource not found"})"));
}

}  // namespace
}  // namespace mctest
