// Manifests come from the network and requests from a less trusted process:
// decoding them, the signature check and the version rules must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/formats.h"
#include "update/semver.h"
#include "update/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  if (auto m = update::DecodeManifest(in)) {
    (void)update::VerifyManifestSignature(in, m->Signature, kKey);
    (void)update::VerifyManifestSignature(in, m->Signature, "");
    (void)update::cmpSemver(m->Version, m->MinUpgradeFrom);
  }
  (void)update::DecodeRequest(in);
  (void)update::DecodeResult(in);
  (void)update::validTargetVersion(in);
  (void)update::parseSemver(in);
  (void)update::DecodeBase64Std(in);
  return 0;
}
