// The shared update rules: version texts, the three file formats and the
// manifest signature check.
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "update/formats.h"
#include "update/semver.h"
#include "update/settings.h"
#include "update/signature.h"

namespace {

// Parts compare as numbers, so 1.10.0 is above 1.9.9. A result of 0 means equal or not comparable:
// malformed text, a part too large to hold, or 0.0.0 on either side. "010" is read as decimal 10;
// read as octal it would be 8 and sort below 9.
TEST(Semver, ParseAndCompare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"1.4.4", "1.4.3", 1},   {"1.4.3", "1.4.4", -1},  {"1.10.0", "1.9.9", 1},
           {"2.0.0", "1.99.99", 1}, {"1.4.3", "1.4.3", 0},    {"0.0.1", "0.0.0", 0},
           {"1.4", "1.4.3", 0},     {"v1.4.4", "1.4.3", 0},   {"1.4.4.1", "1.4.3", 0},
           {"1..4", "1.4.3", 0},    {"1.4.x", "1.4.3", 0},    {"", "1.4.3", 0},
           {"1.4.-1", "1.4.3", 0},  {"99999999999999999999.0.0", "1.0.0", 0},
           {"010.0.0", "9.0.0", 1}}) {
    EXPECT_EQ(update::cmpSemver(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
  // 0.0.0 parses to the zero value, which fits 0.0.1 against 0.0.0 giving 0 above.
  EXPECT_TRUE(update::parseSemver("0.0.0").IsZero());
  EXPECT_EQ(update::parseSemver("1.2.3"), (update::Semver{1, 2, 3}));
  EXPECT_TRUE(update::semverGT("1.4.4", "1.4.3"));
  EXPECT_TRUE(update::semverLT("1.4.2", "1.4.3"));
}

// The whole text must be three dot-separated numbers of one to five digits: 12345 passes, while
// 123456 and a trailing space fail. This checks form only, so 0.0.0 is accepted although it never
// compares as older or newer.
TEST(Semver, UpdaterTargetPattern) {
  for (const char* ok : {"1.4.4", "0.0.0", "12345.0.99999"}) {
    EXPECT_TRUE(update::validTargetVersion(ok)) << ok;
  }
  for (const char* bad : {"1.4", "1.4.4.4", "123456.0.0", "1.4.4 ", "a.1.1", "1..1", ".1.1", "1.1.",
                          ""}) {
    EXPECT_FALSE(update::validTargetVersion(bad)) << bad;
  }
}

TEST(Manifest, DecodesEveryFieldAndIgnoresUnknownKeys) {
  auto m = update::DecodeManifest(R"({
    "schemaVersion": 1, "channel": "stable", "version": "1.4.4",
    "publishedAt": "2026-09-01T00:00:00Z", "Mandatory": true, "minUpgradeFrom": "1.2.0",
    "mihomoVersion": "1.19.4", "releaseNotes": {"en": "fixes", "vi": null},
    "artifacts": {"quenlar-linux-amd64": {"url": "https://h/a.tar.gz", "sha256": "AB", "size": 7}},
    "signature": "c2ln", "extra": [1, 2]})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->SchemaVersion, 1);
  EXPECT_EQ(m->Version, "1.4.4");
  EXPECT_TRUE(m->Mandatory);  // keys match without regard to case
  EXPECT_EQ(m->MinUpgradeFrom, "1.2.0");
  // As Go decodes a null map value: the key with an empty text, which the
  // panel treats as no note.
  EXPECT_EQ(m->ReleaseNotes.at("vi"), "");
  EXPECT_EQ(m->ReleaseNotes.at("en"), "fixes");
  // Find returns a null pointer for an absent artifact, so this must be asserted before the result
  // is dereferenced below.
  ASSERT_NE(m->Find(update::kArtifactName), nullptr);
  EXPECT_EQ(m->Find(update::kArtifactName)->Size, 7);
  EXPECT_EQ(m->Find(update::kMihomoArtifactName), nullptr);
  EXPECT_EQ(m->Signature.value_or(""), "c2ln");
}

TEST(Manifest, BadInputIsAnError) {
  // Values are not converted between types: a quoted number, a bare number for a version and a
  // fractional size are all errors. The last case is a complete object followed by stray text, so
  // decoding must consume the whole input.
  for (const char* bad : {"", "[]", "{", R"({"schemaVersion": "1"})", R"({"version": 1})",
                          R"({"artifacts": {"x": {"size": 1.5}}})", R"({"artifacts": []})",
                          R"({"signature": 5})", R"({"mandatory": "yes"})", R"({} x)"}) {
    EXPECT_FALSE(update::DecodeManifest(bad)) << bad;
  }
}

TEST(Files, RequestAndResultAreIndentedJSONThatReadsBack) {
  update::UpdateRequest req{"1.4.4", "1.4.3", "2026-09-01T00:00:00Z", "00ff"};
  // Compares the exact text: two-space indentation, fixed key order and no final newline.
  EXPECT_EQ(update::EncodeRequest(req),
            "{\n  \"targetVersion\": \"1.4.4\",\n  \"currentVersion\": \"1.4.3\",\n"
            "  \"requestedAt\": \"2026-09-01T00:00:00Z\",\n  \"nonce\": \"00ff\"\n}");
  auto back = update::DecodeRequest(update::EncodeRequest(req));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Nonce, "00ff");

  update::UpdateResult res{"n", false, "1.4.3", "1.4.4", "2026-09-01T00:00:01Z", "sai <x> & \"y\"\n"};
  std::string text = update::EncodeResult(res);
  EXPECT_NE(text.find("\"success\": false"), std::string::npos);
  EXPECT_NE(text.find("sai \\u003cx\\u003e \\u0026 \\\"y\\\"\\n"), std::string::npos);
  auto r = update::DecodeResult(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, res.Error);
  EXPECT_EQ(r->ToVersion, "1.4.4");
  EXPECT_FALSE(update::DecodeResult(R"({"success": "no"})"));
}

TEST(Files, TimesAreUTCWithoutFractions) {
  // The value is 123 ms past a whole second, and the fraction is dropped from the text.
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1788220800123));
  EXPECT_EQ(update::RFC3339(t), "2026-09-01T00:00:00Z");
}

TEST(Settings, UpdateHostComesFromAnHttpsURL) {
  // The port stays part of the host. Plain http, an empty host and a URL with user information
  // give no host at all.
  EXPECT_EQ(*update::UpdateHost("https://up.example:8443/static/updates/manifest.json"),
            "up.example:8443");
  EXPECT_FALSE(update::UpdateHost("http://up.example/static/updates/manifest.json"));
  EXPECT_FALSE(update::UpdateHost("https:///x"));
  EXPECT_FALSE(update::UpdateHost("https://user@evil.example/x"));
}

TEST(Base64, StrictStandardDecoding) {
  EXPECT_EQ(update::DecodeBase64Std("aGVsbG8="), "hello");
  // Line breaks inside the text are skipped, so this decodes to "hello!".
  EXPECT_EQ(update::DecodeBase64Std("aGVs\nbG8h"), "hell" "o!");
  EXPECT_FALSE(update::DecodeBase64Std("aGVsbG8"));    // missing padding
  // The correct last character is 8, whose low two bits are zero. 9 sets one of those unused bits,
  // which a lenient decoder would ignore and still return "hello".
  EXPECT_FALSE(update::DecodeBase64Std("aGVsbG9="));   // non-zero trailing bits
  EXPECT_FALSE(update::DecodeBase64Std("aGVs_G8="));   // URL alphabet
  EXPECT_FALSE(update::DecodeBase64Std("a=Vs"));
}

TEST(Signature, ChecksWithAKeyAndWarnsWithout) {
  update_test::SigningKey key;
  const std::string unsigned_text =
      "{\n  \"schemaVersion\": 1,\n  \"version\": \"1.4.4\",\n  \"signature\": \"\"\n}\n";
  const std::string signed_text = update_test::SignManifest(key, unsigned_text);
  // Dereferences the decoded manifest unchecked, so it may only be given text that decodes.
  auto sig_of = [](const std::string& body) { return update::DecodeManifest(body)->Signature; };
  const std::string pub = key.PublicHex();

  auto ok = update::VerifyManifestSignature(signed_text, sig_of(signed_text), pub);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, update::SigCheck::kVerified);

  // Without a key: accepted either way, the caller warns.
  EXPECT_EQ(*update::VerifyManifestSignature(signed_text, sig_of(signed_text), ""),
            update::SigCheck::kKeyMissing);
  EXPECT_EQ(*update::VerifyManifestSignature(unsigned_text, std::nullopt, ""),
            update::SigCheck::kUnsigned);
  // Dropping two hex digits removes one byte, leaving 31. A key of the wrong length counts as no
  // key, so the result is kKeyMissing and not an error.
  EXPECT_EQ(*update::VerifyManifestSignature(signed_text, sig_of(signed_text), pub.substr(2)),
            update::SigCheck::kKeyMissing);  // not 32 bytes: no key

  // With a key: unsigned, altered, malformed or ambiguous manifests fail.
  EXPECT_FALSE(update::VerifyManifestSignature(unsigned_text, std::nullopt, pub));
  std::string altered = signed_text;
  // Changes the version and leaves the signature field alone, so the manifest still decodes and
  // the old signature is checked against different text.
  altered.replace(altered.find("1.4.4"), 5, "1.4.5");
  auto bad = update::VerifyManifestSignature(altered, sig_of(altered), pub);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "chữ ký manifest không hợp lệ");
  // The signature is passed separately from the body, so a malformed one can be tried against an
  // otherwise unchanged manifest.
  auto b64 = update::VerifyManifestSignature(signed_text, std::string("!!!!"), pub);
  ASSERT_FALSE(b64);
  EXPECT_TRUE(b64.error().Text().starts_with("chữ ký manifest không giải mã được base64: "));
  std::string sig = *sig_of(signed_text);
  std::string twice = signed_text;
  // Position 1 is just after the opening brace. The added key repeats the signature text, so it
  // occurs twice in the body and no longer marks a single place.
  twice.insert(1, "\"x\": \"" + sig + "\", ");
  EXPECT_FALSE(update::VerifyManifestSignature(twice, sig, pub));
  // Removing one group of four characters leaves valid base64 that decodes to three bytes fewer,
  // so this fails after decoding, unlike "!!!!" above.
  EXPECT_FALSE(update::VerifyManifestSignature(signed_text, sig.substr(4), pub));
}

}  // namespace
