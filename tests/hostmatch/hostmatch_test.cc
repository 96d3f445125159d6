// The never-bypass decision of the auto-bypass engine and the routing of the
// stand-in core must agree on every host: when the core keeps a host on the
// upstream that the engine believes unprotected, the engine closes that
// host's connections on every frame. Each case is run through both, from the
// operator's pattern via the rule line the generator writes.
#include <gtest/gtest.h>

#include "autobypass/engine.h"
#include "hostmatch/hostmatch.h"
#include "model/pattern.h"
#include "rule_impl.h"

namespace {

struct Case {
  const char* pattern;
  const char* kind;
  const char* host;  // as the client sent it
  bool want;
};

// Expected answers are the core's: payloads lower-cased, hosts compared as
// sent with trailing dots removed, regular expressions (and the wildcards
// written as such) case-insensitive and unanchored, "?" one character.
const Case kCases[] = {
    // Trailing dots: the core removes them from the host, the generator
    // from the pattern.
    {"*.example.com.", "wildcard", "a.example.com", true},
    {"a.example.com", "domain", "a.example.com.", true},
    {"example.com..", "suffix", "x.example.com", true},
    {"*.example.com", "wildcard", "a.example.com..", true},
    // Regular expressions ignore case on both sides.
    {"^DL[0-9]+\\.", "regex", "dl42.example.org", true},
    {"^dl[0-9]+\\.", "regex", "DL42.Example.org", true},
    {"example", "regex", "www.example.org", true},  // unanchored
    {"^example$", "regex", "www.example.org", false},
    // Lookaround, which the core's engine has.
    {"^(?!ads\\.).*\\.example$", "regex", "cdn.example", true},
    {"^(?!ads\\.).*\\.example$", "regex", "ads.example", false},
    {"(?<=cdn)\\.example$", "regex", "cdn.example", true},
    // The core's escapes, options, comments and lazy quantifiers.
    {"^\\u0063dn\\.", "regex", "cdn.example", true},
    {"^\\x63dn\\.", "regex", "CDN.example", true},
    {"^(?#the edge hosts)edge-\\d{1,3}?\\.", "regex", "edge-12.example", true},
    {"^(?-i:cdn)\\.", "regex", "CDN.example", false},
    {"^[^.]+\\.example$", "regex", "a.b.example", false},
    {"^[]a]\\.", "regex", "].example", true},
    // "?" is one character, also a multi-byte one.
    {"caf?.example", "wildcard", "caf\xc3\xa9.example", true},
    {"caf??.example", "wildcard", "caf\xc3\xa9.example", false},
    {"?.example", "wildcard", "\xf0\x9f\x98\x80.example", true},
    {"*.cdn-??.net", "wildcard", "a.cdn-01.net", true},
    {"*.cdn-??.net", "wildcard", "a.cdn-1.net", false},
    // Wildcards are case-insensitive on the core, Unicode included.
    {"*.CDN.example", "wildcard", "a.cdn.example", true},
    {"*.b\xc3\x9c" "cher.example", "wildcard", "x.B\xc3\xbc" "cher.example", true},
    // Plain payloads are lower-cased with Unicode's mapping; the host is not.
    {"B\xc3\x9c" "CHER.example", "domain", "b\xc3\xbc" "cher.example", true},
    {"b\xc3\xbc" "cher.example", "domain", "B\xc3\x9c" "CHER.example", false},
    {"Example.COM", "domain", "example.com", true},
    {"example.com", "domain", "Example.com", false},
    {"*.b.c", "suffix", "x.b.c", true},
    {"*.b.c", "suffix", "b.c", true},
    {"*.b.c", "suffix", "xb.c", false},
    {"b.c", "suffix", "deep.x.B.C", false},
    {"*.\xc3\x84" "PFEL.example", "suffix", "x.\xc3\xa4" "pfel.example", true},
    {"*VIDEO*", "keyword", "myvideos.net", true},
    {"*video*", "keyword", "MyVideos.net", false},
    {"*\xce\xa3*", "keyword", "x\xcf\x83y.example", true},  // capital sigma, small sigma
};

bool MinicoreMatches(const Case& c) {
  const model::CoreRule line = model::PatternRule(c.pattern, c.kind);
  std::vector<std::string> params;
  if (!line.params.empty()) params.push_back(line.params);
  auto rule = minicore::ParseBasicRule(line.type, line.payload, params, {});
  EXPECT_TRUE(rule) << line.Line() << ": " << rule.error().Text();
  if (!rule) return false;
  // The core strips the requested name's dots at the inbound.
  minicore::Metadata asked;
  asked.host = std::string(hostmatch::TrimDots(c.host));
  bool need = false;
  const bool by_name = (*rule)->Match(asked, need);
  // A name found by the sniffer for an address destination is tested alike.
  minicore::Metadata sniffed;
  sniffed.sniff_host = asked.host;
  sniffed.dst_ip = common::ParseIP("192.0.2.1");
  EXPECT_EQ((*rule)->Match(sniffed, need), by_name) << line.Line() << " sniffed " << c.host;
  EXPECT_FALSE(need);
  return by_name;
}

TEST(PatternAgreement, EngineAndCoreDecideAlike) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " [" + c.kind + "] vs " + c.host);
    EXPECT_EQ(autobypass::hostMatches(c.pattern, c.kind, hostmatch::TrimDots(c.host)), c.want)
        << "engine";
    EXPECT_EQ(MinicoreMatches(c), c.want) << "minicore";
  }
}

TEST(PatternAgreement, InvalidRegexIsRefusedEverywhere) {
  // Refused before it is stored, never accepted by the core stand-in, and an
  // old stored copy protects every host in the engine rather than none.
  for (const char* re : {"(", "a)", "[z-a]", "x{3,2}", "(?<n>a)\\k<m>",
                         // Valid for PCRE2 only: the core's engine refuses
                         // them, or reads them differently.
                         "a*+b", "a++", "a{2}+", "a??+", "\\Qa.b\\E", "x\\Ky", "\\h", "\\R", "(?R)",
                         "(a)(?1)", "(?P<n>a)", "(?|a|b)", "(*SKIP)a", "(?U)a", "[[:alpha:]]+",
                         "[a-z-[aeiou]]", "\\xA", "\\u00e", "(?<n>a)\\k{n}", "[\\k]"}) {
    SCOPED_TRACE(re);
    auto why = model::PatternProblem(re, "regex");
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->starts_with("invalid regular expression: ")) << *why;
    EXPECT_FALSE(hostmatch::Regex::Compile(re));
    EXPECT_FALSE(minicore::ParseBasicRule("DOMAIN-REGEX", re, {}, {}));
    EXPECT_TRUE(autobypass::hostMatches(re, "regex", "anything.example"));
  }
}

TEST(HostmatchLower, UnicodeSimpleMapping) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"ABC.Example", "abc.example"},
      {"\xc3\x9c" "BER", "\xc3\xbc" "ber"},          // Ü
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},       // ΣΑ
      {"\xd0\x9c\xd0\x98\xd0\xa0", "\xd0\xbc\xd0\xb8\xd1\x80"},  // МИР
      {"\xe2\x84\xaa", "k"},                          // Kelvin sign
      {"\xc4\xb0", "i"},                              // İ: simple mapping only
      {"a\xff" "B", "a\xff" "b"},                     // stray bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(hostmatch::Lower(c.in), c.want) << c.in;
}

}  // namespace
