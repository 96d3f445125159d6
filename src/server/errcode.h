// The stable codes beside the texts of the panel API's error answers
// ({"error": text, "code": code}). Clients key their own wording on the code,
// so a code keeps its name once published while a text may be reworded;
// docs/api.md lists every one (a test compares the list with kAllErrCodes).
#pragma once

#include <string_view>

namespace server {

// Names the error conditions of the panel API and turns each into the lower-case text a client
// sees. A handler passes an enumerator along with its message, and ErrCodeName supplies the string
// for the answer's "code" key. The enum, the array and the switch are kept in step by hand, so a
// new condition needs an entry in all three. The numeric values are not given out by this code,
// only the strings are, so reordering the enumerators leaves the API as it was.
enum class ErrCode {
  kInvalidBody,
  kValidation,
  kNotFound,
  kConflict,
  kInternal,
  kUnauthenticated,
  kInvalidSession,
  kInvalidCredentials,
  kTooManyAttempts,
  kLoginInProgress,
  kLoginBusy,
  kCrossSite,
  kContentType,
  kCoreNotRunning,
  kPasswordRequired,
  kPortExists,
  kProfileManagedByBasic,
  kProfileInUse,
  kBackupInvalid,
  kUpdateUnreachable,
  kUpdateInProgress,
  kUpdateDevBuild,
  kBodyTooLarge,
  kUpstreamIsBackup,
};

// Holds each enumerator once, in enum order. C++ cannot walk an enum by itself, so a code missing
// here still compiles but escapes whatever loops over this array.
inline constexpr ErrCode kAllErrCodes[] = {
    ErrCode::kInvalidBody,        ErrCode::kValidation,       ErrCode::kNotFound,
    ErrCode::kConflict,           ErrCode::kInternal,         ErrCode::kUnauthenticated,
    ErrCode::kInvalidSession,     ErrCode::kInvalidCredentials, ErrCode::kTooManyAttempts,
    ErrCode::kLoginInProgress,    ErrCode::kLoginBusy,        ErrCode::kCrossSite,
    ErrCode::kContentType,        ErrCode::kCoreNotRunning,   ErrCode::kPasswordRequired,
    ErrCode::kPortExists,         ErrCode::kProfileManagedByBasic, ErrCode::kProfileInUse,
    ErrCode::kBackupInvalid,      ErrCode::kUpdateUnreachable, ErrCode::kUpdateInProgress,
    ErrCode::kUpdateDevBuild,     ErrCode::kBodyTooLarge,     ErrCode::kUpstreamIsBackup,
};

// The views point at string literals, so they stay valid for the whole run and nobody has to free
// them. The switch has no default, which lets a compiler with switch warnings on report an
// enumerator that lacks a case.
constexpr std::string_view ErrCodeName(ErrCode c) {
  switch (c) {
    case ErrCode::kInvalidBody: return "invalid_body";
    case ErrCode::kValidation: return "validation";
    case ErrCode::kNotFound: return "not_found";
    case ErrCode::kConflict: return "conflict";
    case ErrCode::kInternal: return "internal";
    case ErrCode::kUnauthenticated: return "unauthenticated";
    case ErrCode::kInvalidSession: return "invalid_session";
    case ErrCode::kInvalidCredentials: return "invalid_credentials";
    case ErrCode::kTooManyAttempts: return "too_many_attempts";
    case ErrCode::kLoginInProgress: return "login_in_progress";
    case ErrCode::kLoginBusy: return "login_busy";
    case ErrCode::kCrossSite: return "cross_site";
    case ErrCode::kContentType: return "content_type";
    case ErrCode::kCoreNotRunning: return "core_not_running";
    case ErrCode::kPasswordRequired: return "password_required";
    case ErrCode::kPortExists: return "port_exists";
    case ErrCode::kProfileManagedByBasic: return "profile_managed_by_basic";
    case ErrCode::kProfileInUse: return "profile_in_use";
    case ErrCode::kBackupInvalid: return "backup_invalid";
    case ErrCode::kUpdateUnreachable: return "update_unreachable";
    case ErrCode::kUpdateInProgress: return "update_in_progress";
    case ErrCode::kUpdateDevBuild: return "update_dev_build";
    case ErrCode::kBodyTooLarge: return "body_too_large";
    case ErrCode::kUpstreamIsBackup: return "upstream_is_backup";
  }
  // Reached only by a value with no case above, such as an integer cast to ErrCode; it then reads
  // like kInternal.
  return "internal";
}

}  // namespace server
