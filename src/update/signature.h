// The manifest signature check shared by the panel and the updater. A release
// signs the manifest text in which the "signature" member holds an empty
// string; the published manifest then carries the standard-Base64 Ed25519
// signature in that member. The check is handed the body exactly as received
// and puts the empty value back before verifying. Pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace update {

enum class SigCheck {
  kVerified,     // a key is configured and the signature verifies
  kUnsigned,     // no signature and no key: accepted, the caller warns
  kKeyMissing,   // a signature but no usable key: accepted, the caller warns
};

// `pubkey_hex`: 64 hex digits; anything that does not decode to 32 bytes
// counts as no key. With a key, an unsigned manifest is refused.
core::Result<SigCheck> VerifyManifestSignature(std::string_view body,
                                               const std::optional<std::string>& signature,
                                               std::string_view pubkey_hex);

// Standard Base64 with padding ("\r" and "\n" ignored); nullopt when malformed.
std::optional<std::string> DecodeBase64Std(std::string_view s);

}  // namespace update
