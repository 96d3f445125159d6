// Where HTTP message bodies end: the framing a head announces (including the
// heads a proxy must refuse rather than guess at) and the scanner that finds
// the body's end in a stream, fed whole and split at every offset, so that the
// next request on a kept-alive connection starts exactly where it should.
#include <gtest/gtest.h>

#include "proxyproto/http.h"

namespace proxyproto::http {
namespace {

using namespace std::string_literals;

RequestHead request(const std::string& headers) {
  auto r = ParseRequestHead("POST http://h/ HTTP/1.1\r\n" + headers + "\r\n");
  EXPECT_TRUE(r.done()) << r.error;
  return r.value;
}

ResponseHead response(const std::string& head) {
  auto r = ParseResponseHead(head);
  EXPECT_TRUE(r.done()) << r.error;
  return r.value;
}

TEST(HttpFraming, Requests) {
  struct Case {
    std::string headers;
    Framing::Kind kind;
    uint64_t length;
    bool error;
  } cases[] = {
      {"", Framing::kNone, 0, false},
      {"Content-Length: 0\r\n", Framing::kNone, 0, false},
      {"Content-Length: 12\r\n", Framing::kLength, 12, false},
      {"Content-Length: 5, 5\r\nContent-Length: 5\r\n", Framing::kLength, 5, false},
      {"Transfer-Encoding: gzip, Chunked\r\n", Framing::kChunked, 0, false},
      // A server could read these differently from the proxy: refused.
      {"Content-Length: 5\r\nContent-Length: 6\r\n", Framing::kNone, 0, true},
      {"Content-Length: -1\r\n", Framing::kNone, 0, true},
      {"Content-Length: 1e3\r\n", Framing::kNone, 0, true},
      {"Content-Length: 99999999999999999999\r\n", Framing::kNone, 0, true},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", Framing::kNone, 0, true},
      {"Transfer-Encoding: chunked, gzip\r\n", Framing::kNone, 0, true},
  };
  for (const auto& c : cases) {
    auto f = RequestFraming(request(c.headers));
    EXPECT_EQ(f.status == Parse::kError, c.error) << c.headers;
    if (c.error) continue;
    EXPECT_EQ(f.value.kind, c.kind) << c.headers;
    EXPECT_EQ(f.value.length, c.length) << c.headers;
  }
}

TEST(HttpFraming, Responses) {
  struct Case {
    std::string method;
    std::string head;
    Framing::Kind kind;
  } cases[] = {
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", Framing::kLength},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", Framing::kNone},
      {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n", Framing::kNone},
      {"GET", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", Framing::kNone},
      {"GET", "HTTP/1.1 100 Continue\r\n\r\n", Framing::kNone},
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n",
       Framing::kChunked},
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", Framing::kUntilClose},
      {"GET", "HTTP/1.0 200 OK\r\n\r\n", Framing::kUntilClose},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", Framing::kNone},
  };
  for (const auto& c : cases) {
    auto f = ResponseFraming(c.method, response(c.head));
    ASSERT_TRUE(f.done()) << c.head;
    EXPECT_EQ(f.value.kind, c.kind) << c.method << " " << c.head;
  }
  EXPECT_FALSE(ResponseFraming("GET", response("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n")).done());
}

TEST(HttpFraming, ResponseHeadKeepsHeadersInOrder) {
  std::string head = "HTTP/1.1 404 Not Found\r\nA: 1\r\nB:  2 \r\n\r\n";
  auto r = ParseResponseHead(head + "body");
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.consumed, head.size());
  EXPECT_EQ(r.value.status, 404);
  EXPECT_EQ(r.value.proto, "HTTP/1.1");
  ASSERT_EQ(r.value.headers.size(), 2u);
  EXPECT_EQ(*r.value.Get("b"), "2");
  EXPECT_EQ(ParseResponseHead("HTTP/1.1 200 OK\r\n bad\r\n\r\n").status, Parse::kError);
}

// Feeds `stream` in pieces of every size from 1 up and whole; the scanner
// must claim exactly `body_len` bytes and be complete then.
void expectBodyEnd(Framing f, const std::string& stream, size_t body_len) {
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    BodyScanner scan(f);
    size_t taken = 0;
    for (size_t off = 0; off < stream.size() && !scan.Complete(); off += piece) {
      std::string_view part = std::string_view(stream).substr(off, piece);
      int64_t n = scan.Feed(part);
      ASSERT_GE(n, 0) << "piece " << piece << " at " << off;
      taken += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < part.size()) break;
    }
    EXPECT_TRUE(scan.Complete()) << "piece " << piece;
    EXPECT_EQ(taken, body_len) << "piece " << piece;
  }
}

TEST(HttpBodyScanner, FindsTheEndOfEachFraming) {
  const std::string next = "GET http://other/ HTTP/1.1\r\n\r\n";
  expectBodyEnd({Framing::kLength, 5}, "hello" + next, 5);
  std::string chunked = "5\r\nhello\r\n1A;ext=\"x\"\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n";
  expectBodyEnd({Framing::kChunked, 0}, chunked + next, chunked.size());
  std::string trailers = "3\r\nabc\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n";
  expectBodyEnd({Framing::kChunked, 0}, trailers + next, trailers.size());
  BodyScanner none({Framing::kNone, 0});
  EXPECT_TRUE(none.Complete());
  BodyScanner until({Framing::kUntilClose, 0});
  EXPECT_EQ(until.Feed(next), static_cast<int64_t>(next.size()));
  EXPECT_FALSE(until.Complete());
}

TEST(HttpBodyScanner, MalformedChunkingIsAnError) {
  for (std::string bad : {"x\r\n"s, "5\nhello\r\n0\r\n\r\n"s, "5\r\nhelloX\r\n"s, ";\r\n"s,
                          "3\r\nabc\r\r\n"s, "11111111111111111\r\n"s, std::string(5000, '1')}) {
    BodyScanner scan({Framing::kChunked, 0});
    EXPECT_EQ(scan.Feed(bad), -1) << bad.substr(0, 40);
  }
}

}  // namespace
}  // namespace proxyproto::http
