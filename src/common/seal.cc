/*
 * Encrypts strings with AES-256-GCM and opens them again, with Base64 text as the stored form.
 * Both directions set up an OpenSSL context through makeGCM and then supply key and nonce in
 * separate init calls. Sealing builds a new context per call, while an opener keeps its keyed
 * context and changes just the nonce. Empty input returns empty before the key is looked at.
 */
#include "common/seal.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "common/text.h"

namespace common {
namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string opensslError(std::string_view fallback) {
  // Takes the oldest queued error and clears the rest, so a later failure on this thread cannot
  // report leftovers.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The cipher context with AES-256-GCM and the key set; `what` names the
// operation in errors ("encrypt" / "decrypt").
core::Result<Ctx> makeGCM(std::string_view key, std::string_view what, bool enc) {
  // OpenSSL gets the key as a bare pointer and reads 32 bytes from it, so the length has to be
  // checked beforehand.
  if (key.size() != 32) {
    return core::Failf("{} cipher: crypto/aes: invalid key size {}", what, key.size());
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return core::Failf("{} gcm: {}", what, opensslError("out of memory"));
  int ok = enc ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
               : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  // The nonce length can be set once the cipher is chosen, and must be set before a nonce is
  // supplied.
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1) {
    return core::Failf("{} gcm: {}", what, opensslError("cipher setup failed"));
  }
  return ctx;
}

const unsigned char* asBytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* asBytes(char* p) { return reinterpret_cast<unsigned char*>(p); }

}  // namespace

core::Result<std::string> Seal(std::string_view key, std::string_view plain) {
  if (plain.empty()) return std::string();
  auto ctx = makeGCM(key, "encrypt", true);
  if (!ctx) return core::Fail(ctx.error());
  auto nonce = common::RandomBytes(kNonce);
  if (!nonce) return core::Fail(core::Wrap("encrypt nonce", nonce.error()));

  // Five bytes of text need 33: nonce at 0-11, ciphertext at 12-16, tag at 17-32.
  std::string out(kNonce + plain.size() + kTag, '\0');
  out.replace(0, kNonce, *nonce);
  int len = 0;
  int fin = 0;
  // The null cipher argument keeps the one makeGCM chose. The tag exists only after the final
  // step, so the order matters.
  if (EVP_EncryptInit_ex(ctx->get(), nullptr, nullptr, asBytes(key.data()), asBytes(nonce->data())) != 1 ||
      EVP_EncryptUpdate(ctx->get(), asBytes(out.data() + kNonce), &len, asBytes(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), asBytes(out.data() + kNonce + len), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTag,
                          out.data() + kNonce + plain.size()) != 1) {
    return core::Failf("encrypt seal: {}", opensslError("encryption failed"));
  }
  return common::Base64Encode(out);
}

struct SealOpener::State {
  Ctx ctx;
};

SealOpener::SealOpener(std::string_view key) : key_(key) {}

// Defined here because deleting State needs its full definition, which the header lacks.
SealOpener::~SealOpener() { delete state_; }

core::Result<std::string> SealOpener::Open(std::string_view stored) {
  if (stored.empty()) return std::string();
  auto raw = common::Base64Decode(stored);
  if (!raw) return core::Fail(core::Wrap("decrypt base64", raw.error()));
  if (state_ == nullptr) {
    auto ctx = makeGCM(key_, "decrypt", false);
    if (!ctx) return core::Fail(ctx.error());
    if (EVP_DecryptInit_ex(ctx->get(), nullptr, nullptr, asBytes(key_.data()), nullptr) != 1) {
      return core::Failf("decrypt gcm: {}", opensslError("key setup failed"));
    }
    // Stored only after the key is set, so a failed set-up is tried again on the next call.
    state_ = new State{std::move(*ctx)};
  }
  // Under 12 bytes the nonce itself is incomplete; 12 to 27 bytes cannot hold a whole tag.
  if (raw->size() < kNonce) return core::Failf("decrypt: data too short");
  if (raw->size() < kNonce + kTag) {
    return core::Failf("decrypt open: cipher: message authentication failed");
  }
  EVP_CIPHER_CTX* ctx = state_->ctx.get();
  const size_t n = raw->size() - kNonce - kTag;
  std::string plain(n, '\0');
  std::string tag = raw->substr(kNonce + n);
  int len = 0;
  int fin = 0;
  // A new nonce on the keyed context; the key schedule is kept.
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, asBytes(raw->data())) == 1 &&
            EVP_DecryptUpdate(ctx, asBytes(plain.data()), &len, asBytes(raw->data() + kNonce),
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, asBytes(plain.data() + len), &fin) == 1;
  // The text is already decrypted here but unverified; it is returned only if the final step
  // accepted the tag.
  if (!ok) {
    ERR_clear_error();
    return core::Failf("decrypt open: cipher: message authentication failed");
  }
  return plain;
}

core::Result<std::string> Unseal(std::string_view key, std::string_view stored) {
  return SealOpener(key).Open(stored);
}

}  // namespace common
