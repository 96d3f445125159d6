/*
 * Checks the Ed25519 signature that a manifest carries inside its own text. The key is decoded
 * from hex and the signature from Base64, then the signed text is rebuilt from the received bytes
 * and given to OpenSSL. Outcomes that depend on a missing key or signature come back as SigCheck
 * values, while a bad signature is an error.
 */
#include "update/signature.h"

#include <openssl/evp.h>

#include <memory>

namespace update {

namespace {

// Empty input decodes to an empty string, not to nullopt, so callers have to check the length as
// well.
std::optional<std::string> decodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

bool ed25519Verify(std::string_view key, std::string_view msg, std::string_view sig) {
  // An Ed25519 signature is 64 bytes long.
  if (sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL accepts it only through the
  // one-shot verify call below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

}  // namespace

std::optional<std::string> DecodeBase64Std(std::string_view in) {
  std::string s;
  for (char c : in) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  if (s.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group; an "=" anywhere else reaches val
    // and fails. "TQ==" has pad 2 and gives acc 0x4D0000, so just the byte 0x4D is written.
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    uint32_t acc = 0;
    for (int k = 0; k < 4; ++k) {
      int v = k >= 4 - pad ? 0 : val(s[i + k]);
      if (v < 0) return std::nullopt;
      acc = acc << 6 | static_cast<uint32_t>(v);
    }
    // Bits below the last full byte must be zero (Go's strict decoding).
    if ((pad == 1 && (acc & 0xFF) != 0) || (pad == 2 && (acc & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<char>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<char>(acc >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(acc & 0xFF));
  }
  return out;
}

core::Result<SigCheck> VerifyManifestSignature(std::string_view body,
                                               const std::optional<std::string>& signature,
                                               std::string_view pubkey_hex) {
  auto key = decodeHex(pubkey_hex);
  // Key text that is not valid hex for exactly 32 bytes is treated the same as no key.
  bool have_key = key && key->size() == 32;
  if (!signature || signature->empty()) {
    // An absent or empty signature is accepted as kUnsigned only while there is no usable key;
    // once there is one, it is an error.
    if (!have_key) return SigCheck::kUnsigned;
    return core::Failf("manifest chưa có chữ ký trong khi đã cấu hình khóa công khai");
  }
  // The signature has not been looked at here, not even as Base64, so this result says nothing
  // about whether it is genuine.
  if (!have_key) return SigCheck::kKeyMissing;
  auto sig = DecodeBase64Std(*signature);
  if (!sig) {
    return core::Fail(core::Error("chữ ký manifest không giải mã được base64: illegal base64 data"));
  }
  // The signed text is the body with the signature member's value emptied.
  // The value is Base64, which JSON never escapes, so it appears verbatim; it
  // must appear exactly once for the signed text to be unambiguous.
  std::string quoted = "\"" + *signature + "\"";
  // The quotes are part of the search, so the match is a complete string and not a piece of a
  // longer one. The second search starts one byte after the first hit.
  size_t at = body.find(quoted);
  if (at == std::string_view::npos || body.find(quoted, at + 1) != std::string_view::npos) {
    return core::Failf("chữ ký manifest không hợp lệ");
  }
  // Built from the received bytes rather than encoded again, so spacing and member order stay as
  // they were signed: {"a":1,"signature":"TQ=="} becomes {"a":1,"signature":""}.
  std::string signed_text(body.substr(0, at));
  signed_text += "\"\"";
  signed_text += body.substr(at + quoted.size());
  if (!ed25519Verify(*key, signed_text, *sig)) return core::Failf("chữ ký manifest không hợp lệ");
  return SigCheck::kVerified;
}

}  // namespace update
