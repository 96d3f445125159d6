// The edge's HTTP proxy path against a fake core whose connections act as
// origins that answer with what they received: every request on a kept-alive
// connection reaches its own destination with its own body and without the
// client's proxy credentials; interim answers, upgrades and closes; and the
// errors a client is given instead of a reset.
#include <sys/socket.h>

#include <string>

#include "edge_fixture.h"
#include "model/model.h"
#include "proxyproto/http.h"

namespace edge_test {
namespace {

using namespace std::string_literals;

// "host:port" of a recorded SOCKS5 CONNECT (domain form, as the edge sends).
std::string targetOf(const std::string& req) {
  size_t len = static_cast<unsigned char>(req[4]);
  std::string host = req.substr(5, len);
  int port = (static_cast<unsigned char>(req[5 + len]) << 8) | static_cast<unsigned char>(req[6 + len]);
  return host + ":" + std::to_string(port);
}

// Reads up to the end of a head ("\r\n\r\n"); empty on end of stream.
std::string readHead(int fd) {
  std::string h;
  while (!h.ends_with("\r\n\r\n")) {
    std::string c = ReadN(fd, 1, 3000);
    if (c.empty()) return "";
    h += c;
  }
  return h;
}

std::string headerValue(const std::string& head, const std::string& name) {
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string key = "\r\n" + name + ":";
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t p = lower.find(key);
  if (p == std::string::npos) return "";
  size_t start = p + key.size();
  size_t end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

// The origin behind every core connection: answers each request with a body
// naming the connection's target and repeating the request as received.
// Paths choose other behaviour: /close answers until close, /continue sends
// 100 Continue before reading the body, /upgrade switches to an echo.
void serveOrigin(int fd, const std::string& connect_req) {
  const std::string target = targetOf(connect_req);
  for (;;) {
    std::string head = readHead(fd);
    if (head.empty()) return;
    std::string path = head.substr(head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    if (path == "/continue") WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    std::string body;
    if (std::string cl = headerValue(head, "Content-Length"); !cl.empty()) {
      body = ReadN(fd, std::stoul(cl), 3000);
    } else if (headerValue(head, "Transfer-Encoding") == "chunked") {
      // Up to the last chunk and the end of its trailers.
      while (body.find("\r\n0\r\n") == std::string::npos || !body.ends_with("\r\n\r\n")) {
        std::string c = ReadN(fd, 1, 3000);
        if (c.empty()) return;
        body += c;
      }
    }
    std::string out = "target=" + target + "\n" + head + body;
    if (path == "/upgrade") {
      WriteAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
      Echo(fd);
      return;
    }
    if (path == "/close") {
      WriteAll(fd, "HTTP/1.1 200 OK\r\n\r\n" + out);
      return;
    }
    bool close = headerValue(head, "Connection") == "close";
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(out.size()) +
                     (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + out);
    if (close) return;
  }
}

struct Response {
  std::string head;
  std::string body;
};

// One response off the client connection: by Content-Length, or until close.
Response readResponse(Conn& c) {
  Response r;
  while (!r.head.ends_with("\r\n\r\n")) {
    std::string b = c.Recv(1);
    if (b.empty()) return r;
    r.head += b;
  }
  std::string cl = headerValue(r.head, "Content-Length");
  r.body = cl.empty() ? c.RecvAll() : c.Recv(std::stoul(cl));
  return r;
}

class EdgeHttpProxyTest : public EdgeFixture {
 protected:
  void SetUp() override {
    rec_.after_request = serveOrigin;
    core_ = std::make_unique<FakeCore>(rec_.Handler());
    open_ = FreePort();
    user_ = FreePort();
    ASSERT_TRUE(store_.Replace(std::vector<model::Port>{
        MakePort("port-a", open_, "open"), MakePort("port-u", user_, "userpass", "alice", "pw1")}));
    StartEdge(core_->addr());
  }
  void TearDown() override {
    edge_.reset();
    core_.reset();
  }
  std::vector<std::string> Targets() {
    std::lock_guard lk(rec_.mu);
    std::vector<std::string> out;
    for (const auto& r : rec_.requests) out.push_back(targetOf(r));
    return out;
  }

  RecordingCore rec_;
  std::unique_ptr<FakeCore> core_;
  int open_ = 0;
  int user_ = 0;
};

const std::string kCreds = "Proxy-Authorization: Basic YWxpY2U6cHcx\r\n";  // alice:pw1

// Every request of a kept-alive (and pipelining) client reaches the host it
// names, in origin form, without the proxy's headers; the connection to the
// core is kept only while the host stays the same.
TEST_F(EdgeHttpProxyTest, EachRequestReachesItsOwnHost) {
  Conn c(user_);
  std::string pipelined;
  for (std::string host : {"a", "a", "b:8080", "a"}) {
    pipelined += "GET http://" + host + "/p HTTP/1.1\r\nHost: " + host + "\r\n" + kCreds +
                 "Proxy-Connection: keep-alive\r\nCookie: for=" + host + "\r\n\r\n";
  }
  ASSERT_TRUE(c.Send(pipelined));
  for (std::string host : {"a", "a", "b:8080", "a"}) {
    Response r = readResponse(c);
    std::string dial = host.find(':') == std::string::npos ? host + ":80" : host;
    EXPECT_TRUE(r.body.starts_with("target=" + dial + "\nGET /p HTTP/1.1\r\nHost: " + host + "\r\n"))
        << r.body;
    EXPECT_NE(r.body.find("Cookie: for=" + host + "\r\n"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("Proxy-"), std::string::npos) << r.body;
  }
  EXPECT_EQ(Targets(), (std::vector<std::string>{"a:80", "b:8080", "a:80"}));
}

// Bodies framed by length and by chunks stay with their own request, and the
// request behind them is read where they end.
TEST_F(EdgeHttpProxyTest, BodiesStayWithTheirRequests) {
  Conn c(open_);
  std::string big(100000, 'x');
  std::string chunked = "5\r\nhello\r\n3;e=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n";
  ASSERT_TRUE(c.Send("POST http://a/up HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + big +
                     "POST http://b/up HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     chunked + "GET http://c/ HTTP/1.1\r\nHost: c\r\n\r\n"));
  Response a = readResponse(c), b = readResponse(c), last = readResponse(c);
  EXPECT_TRUE(a.body.starts_with("target=a:80\nPOST /up")) << a.body.substr(0, 80);
  EXPECT_TRUE(a.body.ends_with("\r\n\r\n" + big));
  EXPECT_TRUE(b.body.starts_with("target=b:80\nPOST /up")) << b.body;
  EXPECT_TRUE(b.body.ends_with("\r\n\r\n" + chunked)) << b.body;
  EXPECT_TRUE(last.body.starts_with("target=c:80\nGET / HTTP/1.1")) << last.body;
}

// A client that waits for "100 Continue" gets it through, sends its body and
// gets the answer; the connection then serves the next request.
TEST_F(EdgeHttpProxyTest, ExpectContinue) {
  Conn c(open_);
  ASSERT_TRUE(c.Send("PUT http://a/continue HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                     "Content-Length: 4\r\n\r\n"));
  EXPECT_EQ(c.Recv(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("data"));
  Response r = readResponse(c);
  EXPECT_TRUE(r.body.ends_with("\r\n\r\ndata")) << r.body;
  ASSERT_TRUE(c.Send("GET http://b/ HTTP/1.1\r\nHost: b\r\n\r\n"));
  EXPECT_TRUE(readResponse(c).body.starts_with("target=b:80\n"));
}

// The connection ends after a response that runs until the server closes,
// or when the client asked for it; the client is told so in the head.
TEST_F(EdgeHttpProxyTest, ClosingResponsesEndTheConnection) {
  {
    Conn c(open_);
    ASSERT_TRUE(c.Send("GET http://a/close HTTP/1.1\r\nHost: a\r\n\r\nGET http://b/ HTTP/1.1\r\n\r\n"));
    Response r = readResponse(c);
    EXPECT_EQ(headerValue(r.head, "Connection"), "close") << r.head;
    EXPECT_TRUE(r.body.starts_with("target=a:80\nGET /close")) << r.body;
    EXPECT_EQ(r.body.find("GET http://b/"), std::string::npos);
  }
  {
    Conn c(open_);
    ASSERT_TRUE(c.Send("GET http://a/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    Response r = readResponse(c);
    EXPECT_TRUE(r.body.starts_with("target=a:80\n")) << r.body;
    EXPECT_TRUE(c.PeerClosed());
  }
  EXPECT_TRUE(WaitIdle());
  EXPECT_EQ(Targets(), (std::vector<std::string>{"a:80", "a:80"}));
}

// An accepted upgrade turns the connection into a tunnel to that host.
TEST_F(EdgeHttpProxyTest, UpgradeBecomesATunnel) {
  Conn c(open_);
  ASSERT_TRUE(c.Send("GET http://a/upgrade HTTP/1.1\r\nHost: a\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n"));
  Response r;
  while (!r.head.ends_with("\r\n\r\n")) r.head += c.Recv(1);
  EXPECT_TRUE(r.head.starts_with("HTTP/1.1 101 ")) << r.head;
  ASSERT_TRUE(c.Send("GET http://b/ raw bytes"));
  EXPECT_EQ(c.Recv(23), "GET http://b/ raw bytes");
}

// What the edge answers itself: each a complete response and a clean close.
TEST_F(EdgeHttpProxyTest, RefusedRequestsGetAnAnswer) {
  struct Case {
    int port;
    std::string request;
    std::string status;
  } cases[] = {
      {open_, "GET http://a/ HTTP/1.1\r\nX: " + std::string(40000, 'a') + "\r\n\r\n", "431"},
      {open_, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {open_, "GET https://a/ HTTP/1.1\r\n\r\n", "400"},
      {open_, "POST http://a/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400"},
      {open_, "GET http://a/ HTTP/1.1\r\nBad Header\r\n\r\n", "400"},
      // Credentials are checked on every request, not only the first.
      {user_, "GET http://a/ HTTP/1.1\r\n" + kCreds + "\r\nGET http://b/ HTTP/1.1\r\n\r\n", "407"},
  };
  for (const auto& k : cases) {
    Conn c(k.port);
    ASSERT_TRUE(c.Send(k.request));
    std::string all = c.RecvAll();
    size_t last = all.rfind("HTTP/1.1 ");
    ASSERT_NE(last, std::string::npos) << k.request.substr(0, 60);
    EXPECT_EQ(all.substr(last + 9, 3), k.status) << all.substr(0, 200);
    EXPECT_NE(all.find("Connection: close"), std::string::npos);
  }
  EXPECT_EQ(Targets(), (std::vector<std::string>{"a:80"}));  // only the admitted request
}

// A core that says "connected" and then closes (the real core's REJECT or
// failed dial) leaves a plain request unanswered: the edge answers 502.
TEST_F(EdgeFixture, CoreClosingWithoutAnAnswerIs502) {
  RecordingCore rec;
  rec.after = [](int) {};
  FakeCore core(rec.Handler());
  int number = FreePort();
  ASSERT_TRUE(store_.Replace(std::vector<model::Port>{MakePort("p", number, "open")}));
  StartEdge(core.addr());
  Conn c(number);
  ASSERT_TRUE(c.Send("GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string got = c.RecvAll();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << got;
  EXPECT_NE(got.find("without answering"), std::string::npos) << got;
}

}  // namespace
}  // namespace edge_test
