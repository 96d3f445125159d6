// The core's view of requests: destinations (IP literals sent as names), TLS
// server names and HTTP hosts split at every offset, and the snapshot JSON of
// the tracker.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "protocol.h"
#include "tracker.h"

namespace minicore {
namespace {

// Feeds every prefix; all but the whole message must say "need more".
template <class Fn>
auto WholeOnly(const std::string& msg, Fn parse) {
  // The loop starts with the empty prefix and stops one byte short of the full message, so a
  // parser that finishes early or reports an error on partial input fails here with the offset.
  for (size_t i = 0; i < msg.size(); ++i) {
    auto p = parse(std::string_view(msg).substr(0, i));
    EXPECT_EQ(p.status, Parse::kNeedMore) << "prefix " << i;
  }
  // Eight extra bytes follow the message, which checks that the parser goes by the message's own
  // lengths and does not need the buffer to end with it.
  return parse(msg + "trailing");
}

// How the core routes a requested destination: addresses, also when sent as
// names, become IP destinations; other names stay names.
TEST(MinicoreDest, FromSocks5RequestsAndAuthorities) {
  using namespace std::string_literals;
  // Each row fills either host or ip and leaves the other empty. The messages are std::string
  // literals because they contain NUL bytes, at which a plain C string would end.
  struct C {
    std::string msg;
    const char* host;
    const char* ip;
  } requests[] = {
      {"\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s, "", "127.0.0.1"},
      {"\x05\x01\x00\x03\x07" "1.2.3.4" "\x00\x50"s, "", "1.2.3.4"},
      {"\x05\x01\x00\x03\x03::1\x00\x50"s, "", "::1"},
      {"\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x50"s, "", "::1"},
      {"\x05\x01\x00\x03\x0b" "example.com" "\x00\x50"s, "example.com", ""},
  };
  for (const C& c : requests) {
    auto p = proxyproto::socks5::ParseRequest(c.msg);
    ASSERT_TRUE(p.done());
    auto d = DestOf(p.value);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->host, c.host);
    EXPECT_EQ(d->ip ? d->ip->String() : "", c.ip);
    EXPECT_EQ(d->port, 80);
  }
  // A name of length zero is still a complete request to the parser; DestOf is the step that turns
  // it down.
  auto empty = proxyproto::socks5::ParseRequest("\x05\x01\x00\x03\x00\x00\x50"s);
  ASSERT_TRUE(empty.done());
  EXPECT_FALSE(DestOf(empty.value));

  EXPECT_FALSE(ParseAuthority("example.com", 0));  // CONNECT needs a port
  EXPECT_FALSE(ParseAuthority("example.com:0", 0));
  EXPECT_FALSE(ParseAuthority("example.com:99999", 0));
  EXPECT_EQ(ParseAuthority("example.com", 80)->port, 80);
  auto v6 = ParseAuthority("[::1]:443", 0);
  ASSERT_TRUE(v6 && v6->ip);
  EXPECT_EQ(v6->ip->String(), "::1");
}

// A minimal TLS 1.2 ClientHello carrying server_name "sni.example".
std::string ClientHello(const std::string& name) {
  // The message is built from the inside out, because each length field needs the finished part it
  // counts. For the 11-byte "SNI.example" the list is 14 bytes, the extension data 16, the
  // extensions 20, the body 63 and the handshake 67, which gives a record of 72 bytes.
  std::string ext;
  std::string list;
  list += '\0';
  list += static_cast<char>(name.size() >> 8);
  list += static_cast<char>(name.size());
  list += name;
  std::string sni;
  sni += static_cast<char>(list.size() >> 8);
  sni += static_cast<char>(list.size());
  sni += list;
  // The explicit count keeps the NUL bytes; without it the string would be built empty.
  ext += std::string("\x00\x00", 2);
  ext += static_cast<char>(sni.size() >> 8);
  ext += static_cast<char>(sni.size());
  ext += sni;
  std::string body("\x03\x03", 2);
  body += std::string(32, 'r');
  body += '\0';                                   // session id
  body += std::string("\x00\x02\x13\x01", 4);     // one cipher suite
  body += std::string("\x01\x00", 2);             // compression
  body += static_cast<char>(ext.size() >> 8);
  body += static_cast<char>(ext.size());
  body += ext;
  std::string hs("\x01", 1);
  // A handshake length has three bytes, unlike the two-byte lengths around it. The top one stays
  // zero, which holds for bodies below 65536 bytes.
  hs += '\0';
  hs += static_cast<char>(body.size() >> 8);
  hs += static_cast<char>(body.size());
  hs += body;
  std::string rec("\x16\x03\x01", 3);
  rec += static_cast<char>(hs.size() >> 8);
  rec += static_cast<char>(hs.size());
  return rec + hs;
}

TEST(MinicoreSniff, TlsServerNameAndHttpHost) {
  auto p = WholeOnly(ClientHello("SNI.example"), [](std::string_view b) { return SniffTLSServerName(b); });
  ASSERT_EQ(p.status, Parse::kDone);
  EXPECT_EQ(p.value, "sni.example");
  EXPECT_EQ(SniffTLSServerName("GET / HTTP/1.1\r\n").status, Parse::kError);

  // The port is cut off and the name lower-cased. An address as Host gives an error instead of a
  // name, and a request whose headers have not ended asks for more.
  auto h = SniffHTTPHost("GET / HTTP/1.1\r\nHost: Web.Example:8080\r\n\r\n");
  ASSERT_EQ(h.status, Parse::kDone);
  EXPECT_EQ(h.value, "web.example");
  EXPECT_EQ(SniffHTTPHost("GET / HTTP/1.1\r\nHost: 1.2.3.4\r\n\r\n").status, Parse::kError);
  EXPECT_EQ(SniffHTTPHost("GET / HTTP/1.1\r\n").status, Parse::kNeedMore);
}

TEST(MinicoreTracker, SnapshotShape) {
  Tracker t;
  auto empty = boost::json::parse(t.SnapshotJSON()).as_object();
  // With no connections the key is present and null, not an empty array. The same is expected
  // again after Remove.
  EXPECT_TRUE(empty.at("connections").is_null());
  EXPECT_EQ(empty.at("memory").as_int64(), 0);

  ConnInfo i;
  i.type = "Socks5";
  i.source_ip = "127.0.0.1";
  i.source_port = "50122";
  i.destination_port = "443";
  i.inbound_name = "go-edge-inbound";
  i.inbound_user = "port-8080";
  // The quote in the host must be escaped in the JSON, and parsing the snapshot has to give back
  // the identical text.
  i.host = "a\"<b>.test";
  i.chains = {"res-abc", "resource-pool"};
  i.rule = "SubRules";
  i.rule_payload = "(IN-USER,port-8080)";
  int closed = 0;
  // The callback counts how often the tracker asks for the connection to be closed, so Close must
  // have run it exactly once by the check below.
  auto c = t.Add(i, [&] { ++closed; });
  c->AddUpload(517);
  c->AddDownload(4210);
  auto snap = boost::json::parse(t.SnapshotJSON()).as_object();
  EXPECT_EQ(snap.at("uploadTotal").as_int64(), 517);
  EXPECT_EQ(snap.at("downloadTotal").as_int64(), 4210);
  auto& conn = snap.at("connections").as_array().at(0).as_object();
  EXPECT_EQ(conn.at("id").as_string(), c->Id());
  EXPECT_EQ(conn.at("id").as_string().size(), 36u);
  EXPECT_EQ(conn.at("upload").as_int64(), 517);
  EXPECT_EQ(conn.at("download").as_int64(), 4210);
  EXPECT_EQ(conn.at("chains"), boost::json::parse(R"(["res-abc","resource-pool"])"));
  EXPECT_EQ(conn.at("rule").as_string(), "SubRules");
  EXPECT_EQ(conn.at("rulePayload").as_string(), "(IN-USER,port-8080)");
  auto& md = conn.at("metadata").as_object();
  EXPECT_EQ(md.at("sourcePort").as_string(), "50122");
  EXPECT_EQ(md.at("destinationPort").as_string(), "443");
  EXPECT_EQ(md.at("host").as_string(), "a\"<b>.test");
  EXPECT_EQ(md.at("inboundUser").as_string(), "port-8080");
  EXPECT_EQ(md.at("inboundName").as_string(), "go-edge-inbound");
  // No sniffed host was set, yet the key must exist: at() throws when a key is missing.
  EXPECT_EQ(md.at("sniffHost").as_string(), "");
  EXPECT_EQ(md.at("type").as_string(), "Socks5");

  EXPECT_TRUE(t.Close(c->Id()));
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(t.Close("no-such-id"));
  t.Remove(c->Id());
  EXPECT_TRUE(boost::json::parse(t.SnapshotJSON()).as_object().at("connections").is_null());
  // Totals are counted from the start and survive the connection.
  EXPECT_EQ(boost::json::parse(t.SnapshotJSON()).as_object().at("uploadTotal").as_int64(), 517);
}

}  // namespace
}  // namespace minicore
