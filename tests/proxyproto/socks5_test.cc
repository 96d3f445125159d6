// SOCKS5 both sides: requests by address type split at every offset, the
// login, the bytes a client sends, and a server's answers with their errors.
#include "proxyproto/socks5.h"

#include <gtest/gtest.h>

#include "split.h"

namespace proxyproto::socks5 {
namespace {

using namespace std::string_literals;
using proxyproto_test::Hex;
using proxyproto_test::WholeOnlyAtEnd;

// The s suffix makes each literal a std::string that keeps its zero bytes; a plain char literal
// would end at the first one. WholeOnlyAtEnd returns the parse of the message plus trailing bytes,
// so the checks below also show that nothing behind the port leaks into the target.
TEST(Socks5Server, RequestsByAddressType) {
  struct Case {
    // The port is the last two bytes, high byte first: 1f 90 is 0x1f90, or 8080. A name's length
    // byte stands in a literal of its own where the name starts with a hex digit, since "\x0be"
    // would be read as one escape.
    std::string bytes;
    std::string target;
    // True for address types 1 and 4, where the parsed ip is set; false for type 3, even when the
    // name looks like an address.
    bool is_ip;
  } cases[] = {
      {"\x05\x01\x00\x01\x0a\x00\x00\x01\x00\x50"s, "10.0.0.1:80", true},
      {"\x05\x01\x00\x03\x0b" "example.com\x01\xbb"s, "example.com:443", false},
      // A name is taken as sent, even when it spells an address.
      {"\x05\x01\x00\x03\x07" "1.2.3.4\x00\x50"s, "1.2.3.4:80", false},
      {"\x05\x01\x00\x04"s + "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x1f\x90"s,
       "[2001:db8::1]:8080", true},
      // IPv4-mapped IPv6 prints as dotted decimal.
      {"\x05\x01\x00\x04"s + std::string(10, '\0') + "\xff\xff\x01\x02\x03\x04\x00\x16"s,
       "1.2.3.4:22", true},
      {"\x05\x01\x00\x03\x00\x00\x50"s, ":80", false},  // empty name: the caller decides
  };
  for (const auto& c : cases) {
    auto r = WholeOnlyAtEnd(c.bytes, ParseRequest);
    EXPECT_EQ(r.value.Target(), c.target);
    EXPECT_EQ(r.value.ip.has_value(), c.is_ip) << c.target;
  }
}

TEST(Socks5Server, RequestErrorsAndOtherCommands) {
  EXPECT_EQ(ParseRequest("\x04\x01\x00\x01"s).status, Parse::kError);
  // An unknown address type is refused at the fourth byte. Asking for more here would leave a
  // connection waiting for an address whose length cannot be known.
  EXPECT_EQ(ParseRequest("\x05\x01\x00\x05"s).status, Parse::kError);
  EXPECT_EQ(ParseRequest("\x05\x01\x00\x09"s).status, Parse::kError);
  // A bracketed name would come back as another host after "host:port".
  EXPECT_EQ(ParseRequest("\x05\x01\x00\x03\x03[a]\x00\x50"s).status, Parse::kError);
  // Address type 5 is an error under command 1 above, yet passes here, so the command is looked at
  // before the type. Only the four header bytes are consumed.
  auto r = ParseRequest("\x05\x03\x00\x05"s);  // UDP ASSOCIATE: answered without an address
  EXPECT_EQ(r.status, Parse::kDone);
  EXPECT_EQ(r.consumed, 4u);
  EXPECT_EQ(r.value.cmd, 3);
  // Without an address the reply still has its full ten bytes: type 1, four zero address bytes and
  // a zero port.
  EXPECT_EQ(Reply(kRepCmdUnsupported), "\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s);
  // 1080 is 0x0438, sent as 04 38.
  EXPECT_EQ(Reply(kRepSuccess, *common::ParseIP("127.0.0.1"), 1080),
            "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s);
  EXPECT_EQ(Reply(kRepSuccess, *common::ParseIP("::1"), 80),
            "\x05\x00\x00\x04"s + std::string(15, '\0') + "\x01\x00\x50"s);
}

TEST(Socks5Server, GreetingAndUserPass) {
  // The second byte counts the methods that follow: two here, 0 and 2.
  auto g = WholeOnlyAtEnd("\x05\x02\x00\x02"s, ParseGreeting);
  EXPECT_TRUE(g.value.Offers(kMethodNone));
  EXPECT_TRUE(g.value.Offers(kMethodUserPass));
  EXPECT_FALSE(g.value.Offers(0x01));
  // A count of zero is a complete greeting after two bytes, not an error; it just offers nothing.
  EXPECT_FALSE(WholeOnlyAtEnd("\x05\x00"s, ParseGreeting).value.Offers(kMethodNone));
  EXPECT_EQ(ParseGreeting("\x04\x01\x00"s).status, Parse::kError);

  // Each field has its own length byte: 3 for "bob", 2 for "pw". "bob" is a separate literal
  // because b is a hex digit.
  auto up = WholeOnlyAtEnd("\x01\x03" "bob\x02pw"s, ParseUserPass);
  EXPECT_EQ(up.value.user, "bob");
  EXPECT_EQ(up.value.password, "pw");
  // The sub-negotiation version is not checked; empty fields are fine.
  up = WholeOnlyAtEnd("\x07\x00\x00"s, ParseUserPass);
  EXPECT_EQ(up.value.user, "");
  EXPECT_EQ(up.value.password, "");
  EXPECT_EQ(UserPassStatus(true), "\x01\x00"s);
  EXPECT_EQ(UserPassStatus(false), "\x01\x01"s);
  EXPECT_EQ(MethodChoice(kMethodRejected), "\x05\xff"s);
}

TEST(Socks5Client, MessageBytes) {
  // The client offers exactly one method, so the count byte is 1.
  EXPECT_EQ(ClientGreeting(kMethodUserPass), "\x05\x01\x02"s);
  EXPECT_EQ(ClientGreeting(kMethodNone), "\x05\x01\x00"s);
  auto login = ClientUserPass("port-8080", "s3cret");
  ASSERT_TRUE(login);
  EXPECT_EQ(*login, "\x01\x09port-8080\x06s3cret"s);
  // What a client sends must read back through the server side.
  auto back = ParseUserPass(*login);
  ASSERT_TRUE(back.done());
  EXPECT_EQ(back.value.user, "port-8080");
  EXPECT_EQ(back.value.password, "s3cret");

  // BuildConnect uses address type 3 for every target here, with the length counted after the
  // brackets are removed: "2001:db8::1" is 11 bytes, 0x0b. A service name works as a port, so
  // https gives 443.
  struct Case {
    std::string target;
    std::string bytes;
  } connects[] = {
      {"h:443", "\x05\x01\x00\x03\x01h\x01\xbb"s},
      // Addresses go out as names too, without brackets.
      {"[2001:db8::1]:443", "\x05\x01\x00\x03\x0b" "2001:db8::1\x01\xbb"s},
      {"10.0.0.1:80", "\x05\x01\x00\x03\x08" "10.0.0.1\x00\x50"s},
      {"example.com:https", "\x05\x01\x00\x03\x0b" "example.com\x01\xbb"s},
  };
  for (const auto& c : connects) {
    auto r = BuildConnect(c.target);
    ASSERT_TRUE(r) << c.target << ": " << r.error().Text();
    // Hex on both sides keeps zero and control bytes readable when the comparison fails.
    EXPECT_EQ(Hex(*r), Hex(c.bytes)) << c.target;
  }
  // ConnectByIP, unlike BuildConnect, sends binary addresses: type 1 with 4 bytes or type 4 with
  // 16.
  EXPECT_EQ(ConnectByIP(*common::ParseIP("1.2.3.4"), 80), "\x05\x01\x00\x01\x01\x02\x03\x04\x00\x50"s);
  EXPECT_EQ(ConnectByIP(*common::ParseIP("::1"), 80),
            "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x00\x50"s);
}

TEST(Socks5Client, Errors) {
  // One length byte holds at most 255, so 256 is the first length refused, for either field; the
  // 255 pair below must still pass.
  EXPECT_EQ(ClientUserPass(std::string(256, 'u'), "p").error().Text(), "socks5: credential too long");
  EXPECT_EQ(ClientUserPass("u", std::string(256, 'p')).error().Text(), "socks5: credential too long");
  EXPECT_TRUE(ClientUserPass(std::string(255, 'u'), std::string(255, 'p')));
  struct Case {
    std::string target, err;
  } cases[] = {
      {"nohost", "socks5: bad target \"nohost\": address nohost: missing port in address"},
      {"h:nosuchsvc", "socks5: bad port \"nosuchsvc\": lookup tcp/nosuchsvc: unknown port"},
      {"h:70000", "socks5: bad port \"70000\": address 70000: invalid port"},
      {":80", "socks5: bad target \":80\": host must be 1 to 255 bytes"},
      {std::string(256, 'a') + ":80",
       "socks5: bad target \"" + std::string(256, 'a') + ":80\": host must be 1 to 255 bytes"},
  };
  for (const auto& c : cases) {
    auto r = BuildConnect(c.target);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  EXPECT_FALSE(ConnectByName("", 80));
}

TEST(Socks5Client, ServerAnswers) {
  auto m = WholeOnlyAtEnd("\x05\x02"s, ParseMethodReply);
  EXPECT_EQ(m.value.version, 5);
  EXPECT_EQ(m.value.method, kMethodUserPass);
  // The parsed value is the second byte alone, the status; the leading version byte is consumed
  // but not returned.
  EXPECT_EQ(WholeOnlyAtEnd("\x01\x01"s, ParseUserPassStatus).value, 1);

  struct Case {
    std::string bytes;
    // kDone means that the answer was read whole, not that the connection was made: a refusal is
    // kDone with a nonzero rep.
    Parse status;
    // Zero unless the status is kDone. A success counts header, address and port: 4+4+2 is 10 for
    // type 1, 4+1+2+2 is 9 for the name "hh", and 4+16+2 is 22 for type 4.
    size_t consumed;
    uint8_t rep;
    std::string err;
  } cases[] = {
      {"\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90"s, Parse::kDone, 10, 0, ""},
      {"\x05\x00\x00\x03\x02hh\x00\x50"s, Parse::kDone, 9, 0, ""},
      {"\x05\x00\x00\x04"s + std::string(18, '\0'), Parse::kDone, 22, 0, ""},
      {"\x05\x00\x00\x04"s + std::string(17, '\0'), Parse::kNeedMore, 0, 0, ""},
      {"\x05\x00\x00\x03"s, Parse::kNeedMore, 0, 0, ""},
      // A failure needs no usable bound address.
      {"\x05\x05\x00\x01"s, Parse::kDone, 4, 5, ""},
      {"\x05\x05\x00\x09"s, Parse::kDone, 4, 5, ""},
      {"\x05\x00\x00\x07"s, Parse::kError, 0, 0, "socks5: unknown bound-address type 7"},
  };
  for (const auto& c : cases) {
    auto r = ParseConnectReply(c.bytes);
    EXPECT_EQ(r.status, c.status) << Hex(c.bytes);
    EXPECT_EQ(r.consumed, c.consumed) << Hex(c.bytes);
    EXPECT_EQ(r.value.rep, c.rep) << Hex(c.bytes);
    EXPECT_EQ(r.error, c.err) << Hex(c.bytes);
  }
  // The table parses each answer once as given; this one, whose length depends on a byte inside
  // it, is also cut at every offset.
  WholeOnlyAtEnd("\x05\x00\x00\x03\x02hh\x00\x50"s, ParseConnectReply);
}

}  // namespace
}  // namespace proxyproto::socks5
