// Controller client against a scripted controller: headers, error texts,
// refused connections, time limits, and the feeds' ends.
#include "mihomo/client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "script_server.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using mihomo::ApiClient;
using mihomo_test::Reply;
using mihomo_test::ScriptServer;
using mihomo_test::SeenRequest;
using mihomo_test::WsScript;
using test_support::Eventually;

// The default of 5 s is well above the 300 ms limits some tests set, so in those tests the
// client's own limit runs out before the caller's deadline.
core::Context Ctx(std::chrono::milliseconds d = 5s) { return core::Context::WithTimeout(d); }

// A loopback port with nothing listening.
int ClosedPort() { return test_support::FreePort(); }

TEST(MihomoClient, RestCallsHeadersAndErrors) {
  ScriptServer srv;
  // Answers are chosen by the exact request target, query included. Whatever is not named here
  // gets 204 with an empty body, which the client must take as success.
  srv.SetHandler([](const SeenRequest& r) -> Reply {
    if (r.target == "/version") return {200, R"({"meta":true})"};
    if (r.target == "/configs?force=true") return {400, "bad"};
    if (r.target == "/providers/rules/auto-bypass") return {503, R"({"message":"x"})"};
    if (r.target == "/connections/abc") return {404, "gone"};
    return {204, ""};
  });
  ApiClient c("http://" + srv.addr(), "s3cret");
  auto v = c.Version(Ctx());
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  // The answer has no "version" field, which gives an empty string and not an error.
  EXPECT_EQ(*v, "");
  auto pc = c.PutConfigs(Ctx(), "/w/config.yaml", true);
  ASSERT_FALSE(pc.has_value());
  // The error text names the path without its query, although the request went to
  // "/configs?force=true", and ends with the response body as received.
  EXPECT_EQ(pc.error().Text(), "PUT /configs: status 400: bad");
  EXPECT_EQ(c.PutProvider(Ctx(), "auto-bypass").error().Text(),
            R"(PUT /providers/rules/auto-bypass: status 503: {"message":"x"})");
  EXPECT_EQ(c.DeleteConnection(Ctx(), "abc").error().Text(),
            "DELETE /connections/abc: status 404: gone");
  EXPECT_TRUE(c.DeleteConnection(Ctx(), "ok").has_value());
  EXPECT_TRUE(c.PutProvider(Ctx(), "never-bypass").has_value());
  // An id cannot smuggle anything into the request line.
  EXPECT_TRUE(c.DeleteConnection(Ctx(), "x y\r\nX-Evil: 1/../z").has_value());
  // Space, CR, LF, colon and slash are percent-encoded, while letters, digits, dots and hyphens
  // stay. The id therefore remains a single path segment, and its line break cannot start a new
  // header.
  EXPECT_EQ(srv.Requests().back().target, "/connections/x%20y%0D%0AX-Evil%3A%201%2F..%2Fz");

  auto seen = srv.Requests();
  // One request for each of the seven calls above, so a hidden retry after an error status would
  // show here. The indexes below follow the order of the calls.
  ASSERT_EQ(seen.size(), 7u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.authorization, "Bearer s3cret") << r.target;
    EXPECT_EQ(r.content_type, "application/json") << r.target;
  }
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].body, R"({"path":"/w/config.yaml"})");
  // A provider update has nothing to send, yet it must carry an empty JSON object as its body.
  EXPECT_EQ(seen[2].body, "{}");
  EXPECT_EQ(seen[3].method, "DELETE");
}

TEST(MihomoClient, VersionAnswers) {
  ScriptServer srv;
  std::string body;
  int status = 200;
  // Status and body are captured by reference and changed between calls. Each call returns before
  // the next change, so the handler sees one consistent pair per request.
  srv.SetHandler([&](const SeenRequest&) { return Reply{status, body}; });
  ApiClient c("http://" + srv.addr(), "");
  body = R"({"meta":true,"version":"v1.19.2"})";
  EXPECT_EQ(c.Version(Ctx()).value(), "v1.19.2");
  // Any JSON object counts as an answer, whatever the status.
  status = 401;
  body = R"({"message":"Unauthorized"})";
  EXPECT_EQ(c.Version(Ctx()).value(), "");
  status = 200;
  // Status 200 alone is not enough: a body that is not JSON, as another web server on that port
  // might send, makes the call fail.
  body = "<html>";
  EXPECT_FALSE(c.Version(Ctx()).has_value());
}

TEST(MihomoClient, RefusedMeansNotRunning) {
  ApiClient c("http://127.0.0.1:" + std::to_string(ClosedPort()), "x");
  auto v = c.Version(Ctx());
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Is(core::ErrKind::kMihomoNotRunning));
  EXPECT_TRUE(v.error().Text().starts_with("mihomo is not running: dial tcp 127.0.0.1:"))
      << v.error().Text();
  // A feed reports the same error kind as a plain call, but its text is the bare sentence without
  // the dial details.
  mihomo::FeedQueue<mihomo::TrafficMsg> q(4);
  auto f = c.WatchTraffic(Ctx(), q);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "mihomo is not running");
  EXPECT_TRUE(f.error().Is(core::ErrKind::kMihomoNotRunning));
}

TEST(MihomoClient, TimeLimitsAndCancellation) {
  ScriptServer srv;
  // The server takes the request and never answers, so only a time limit or a stop can end the
  // call.
  srv.SetHandler([](const SeenRequest&) { return Reply{.silent = true}; });
  mihomo::ClientLimits lim;
  lim.request = 300ms;
  ApiClient c("http://" + srv.addr(), "", lim);
  auto v = c.Version(Ctx());
  ASSERT_FALSE(v.has_value());
  // The controller was reached and merely gave no answer. That must not be reported as "not
  // running", which is kept for refused connections.
  EXPECT_FALSE(v.error().Is(core::ErrKind::kMihomoNotRunning));
  // The caller's stop ends a call that would otherwise wait 8 seconds.
  ApiClient slow("http://" + srv.addr(), "");
  std::stop_source ss;
  // With no deadline in the context, only the stop token or the client's built-in limit can end
  // this call.
  core::Context ctx{core::Context::Clock::time_point::max(), ss.get_token()};
  auto fut = std::async(std::launch::async, [&] { return slow.Version(ctx); });
  // The first client already asked for /version once, so a count of 2 shows that the second
  // request has arrived. Stopping earlier might end the call before it had sent anything.
  ASSERT_TRUE(Eventually([&] { return srv.CountTarget("/version") == 2; }));  // under way
  ss.request_stop();
  // Three seconds is below the 8 s limit, so a result within it must come from the stop.
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(fut.get().has_value());
}

TEST(MihomoClient, TrafficFeedDropsWhenFullAndEndsOnCancel) {
  ScriptServer srv;
  srv.SetFeed("/traffic", WsScript{.messages = {R"({"up":1,"down":2})", R"({"up":3,"down":4})"},
                                   .interval = 5ms,
                                   .repeat = true});
  ApiClient c("http://" + srv.addr(), "tok");
  // Nobody reads this queue while the feed runs, so two messages fill it and later ones have to be
  // dropped.
  mihomo::FeedQueue<mihomo::TrafficMsg> q(2);
  std::stop_source ss;
  core::Context ctx{core::Context::Clock::time_point::max(), ss.get_token()};
  auto fut = std::async(std::launch::async, [&] { return c.WatchTraffic(ctx, q); });
  // Dozens of messages were sent; the unread queue holds the first two only.
  ASSERT_TRUE(Eventually([&] { return srv.FeedSent("/traffic") >= 24 && q.Size() == 2; }))
      << srv.FeedSent("/traffic") << " sent, " << q.Size() << " queued";
  // The watcher is still running, so a full queue does not end the feed.
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(q.Size(), 2u);
  std::optional<mihomo::TrafficMsg> m;
  core::Result<void> end;
  ASSERT_EQ(q.Wait({}, m, end), mihomo::FeedQueue<mihomo::TrafficMsg>::Event::kMessage);
  EXPECT_EQ(m->Up, 1);
  EXPECT_EQ(m->Down, 2);
  ss.request_stop();
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  // A stop by the caller counts as a clean end and returns success, unlike the endings in the next
  // test.
  EXPECT_TRUE(fut.get().has_value());
  EXPECT_EQ(srv.Requests().at(0).authorization, "Bearer tok");
  EXPECT_EQ(srv.Requests().at(0).target, "/traffic");
}

// Every ending the caller did not ask for must be an error, including a close by the server after
// a good message. "garbage" is not JSON at all and "not object" is valid JSON of the wrong shape,
// so the two give different texts.
TEST(MihomoClient, FeedEnds) {
  struct Case {
    std::string name;
    WsScript script;
    std::string want_error;  // substring
  };
  std::vector<Case> cases = {
      {"silent", WsScript{.messages = {R"({"up":1,"down":1})"}}, "timeout"},
      {"garbage", WsScript{.messages = {"{nope"}}, "decode feed message"},
      {"not object", WsScript{.messages = {"[1,2]"}}, "not a JSON object"},
      {"closed", WsScript{.messages = {R"({"up":1,"down":1})"}, .close_after = true}, "read"},
      {"unauthorized", WsScript{.reject_status = 401}, "bad handshake"},
  };
  for (const auto& tc : cases) {
    ScriptServer srv;
    srv.SetFeed("/traffic", tc.script);
    mihomo::ClientLimits lim;
    // This limits the wait for a message. The "silent" feed delivers one and then stops, so it has
    // to fail 300 ms later, well before the 5 s of the context.
    lim.feed_message = 300ms;
    ApiClient c("http://" + srv.addr(), "", lim);
    mihomo::FeedQueue<mihomo::TrafficMsg> q(4);
    auto r = c.WatchTraffic(Ctx(), q);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_NE(r.error().Text().find(tc.want_error), std::string::npos)
        << tc.name << ": " << r.error().Text();
  }
}

TEST(MihomoClient, ConnectionsFeedMessages) {
  ScriptServer srv;
  // The raw string needs its own delimiter J, because the rule payload contains a closing
  // parenthesis followed by a quote, which would end a plain raw string. The source port is given
  // as text and the destination port as a number, as the decoder must cope with both.
  const std::string msg = R"J({"downloadTotal":9,"uploadTotal":1,"memory":0,"connections":[
    {"id":"c1","upload":517,"download":4210,"start":"2025-06-01T10:00:00Z",
     "chains":["res-abc","resource-pool"],"rule":"SubRules","rulePayload":"(IN-USER,port-8080)",
     "metadata":{"network":"tcp","type":"Socks5","sourceIP":"127.0.0.1","sourcePort":"50122",
       "destinationPort":443,"inboundName":"go-edge-inbound","inboundUser":"port-8080",
       "host":"example.com","sniffHost":"","remoteDestination":"203.0.113.9"}}]})J";
  // The second message has null in place of a list. It must arrive as a snapshot without entries
  // and not end the feed with a decode error.
  srv.SetFeed("/connections", WsScript{.messages = {msg, R"({"connections":null})"}});
  mihomo::ClientLimits lim;
  lim.feed_message = 300ms;
  ApiClient c("http://" + srv.addr(), "", lim);
  mihomo::FeedQueue<model::ConnSnapshot> q(4);
  // This call blocks until the feed falls silent, so both snapshots are already queued when it
  // returns and the reads below do not wait.
  auto r = c.WatchConnections(Ctx(), mihomo::PortAttribution::kUserThenName, q);
  EXPECT_FALSE(r.has_value());  // ends by silence
  EXPECT_EQ(srv.Requests().at(0).target, "/connections?interval=1000");
  ASSERT_EQ(q.Size(), 2u);
  std::optional<model::ConnSnapshot> m;
  core::Result<void> end;
  q.Wait({}, m, end);
  ASSERT_EQ(m->Entries.size(), 1u);
  const auto& e = m->Entries[0];
  EXPECT_EQ(e.ID, "c1");
  EXPECT_EQ(e.Upload, 517);
  EXPECT_EQ(e.Download, 4210);
  EXPECT_EQ(std::vector<std::string>(e.Chains.begin(), e.Chains.end()),
            (std::vector<std::string>{"res-abc", "resource-pool"}));
  EXPECT_EQ(e.Rule, "SubRules");
  EXPECT_EQ(e.RulePayload, "(IN-USER,port-8080)");
  // The entry has both an inbound user and an inbound name. With kUserThenName the user wins, so
  // the port is "port-8080" and not "go-edge-inbound".
  EXPECT_EQ(e.PortID, "port-8080");
  EXPECT_EQ(e.SourcePort, 50122);
  EXPECT_EQ(e.Host, "example.com");
  // Cleared so that the first snapshot cannot be mistaken for the second if the next read delivers
  // nothing.
  m.reset();
  q.Wait({}, m, end);
  EXPECT_TRUE(m->Entries.empty());
}

TEST(MihomoClient, OversizedFeedMessages) {
  // Over the message cap: the read fails.
  {
    ScriptServer srv;
    // Spaces before "{}" are still valid JSON, so at 4098 bytes against a cap of 1024 only the
    // size can make this fail.
    srv.SetFeed("/traffic", WsScript{.messages = {std::string(4096, ' ') + "{}"}});
    mihomo::ClientLimits lim;
    lim.max_message = 1024;
    ApiClient c("http://" + srv.addr(), "", lim);
    mihomo::FeedQueue<mihomo::TrafficMsg> q(4);
    auto r = c.WatchTraffic(Ctx(60s), q);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("read /traffic"), std::string::npos) << r.error().Text();
  }
  // A message well over the WebSocket library's own 16 MB default, and under
  // our default cap, is read whole; this one is not JSON, so the feed ends
  // with a decode error instead of a crash. Only the size matters here, so
  // the time limits leave a loaded machine all the time it needs (a spent
  // caller's deadline would read as a clean end, not as the error we want).
  {
    ScriptServer srv;
    // 40 << 20 is 41943040 bytes. The two assertions below keep the size between the library's
    // default and the client's, so the test stops if a changed default makes it meaningless.
    std::string big(40u << 20, 'x');
    srv.SetFeed("/connections", WsScript{.messages = {big}});
    mihomo::ClientLimits lim;
    ASSERT_GT(big.size(), size_t{16} << 20);
    ASSERT_LT(big.size(), lim.max_message);
    // Kept below the caller's 250 s, so even a stalled feed would end with the client's error
    // before the context ran out.
    lim.feed_message = 240s;
    ApiClient c("http://" + srv.addr(), "", lim);
    mihomo::FeedQueue<model::ConnSnapshot> q(4);
    auto r = c.WatchConnections(Ctx(250s), mihomo::PortAttribution::kUserThenName, q);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("decode feed message"), std::string::npos)
        << r.error().Text();
  }
}

}  // namespace
