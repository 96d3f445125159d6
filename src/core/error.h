// Error values that cross component boundaries, and Result<T>.
// Owns nothing shared; freely copyable and usable from any thread.
// Texts follow the "prefix: cause" wrapping convention; kinds survive wrapping.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace core {

// The shared error kinds that the panel maps to HTTP status codes, and two
// that callers inside the service test for and that never reach the panel.
enum class ErrKind {
  kNone = 0,
  kNotFound,
  kValidation,
  kInvalidCredentials,
  kTooManyAttempts,
  kMihomoNotRunning,
  kEndOfStream,       // the peer closed the stream before a read was satisfied
  kProcessFinished,   // a signal for a child that has already ended
  kConflict,          // a change the service's present state cannot take (panel: 409)
  kConstraint,        // the database refused a write (a unique number taken, a record
                      // another names); handlers that did not check first answer 500
};

// What a refused value was and why, in words a client can key its own
// message on: `field` is the record's JSON key ("portNumber"; empty when the
// refusal is about the record as a whole) and `reason` one of a fixed set
// ("required", "out_of_range", ...; docs/api.md lists them). `min`/`max` are
// the limits of a range; `value` the offending value where the message needs
// it (a reserved port's owner, say).
struct Invalid {
  std::string field;
  std::string reason;
  std::optional<int64_t> min = std::nullopt;
  std::optional<int64_t> max = std::nullopt;
  std::string value = {};
};

class Error {
 public:
  explicit Error(std::string text, ErrKind kind = ErrKind::kNone)
      : text_(std::move(text)), kind_(kind) {}

  // The full text, causes included ("store: open: disk I/O error").
  const std::string& Text() const { return text_; }
  // The kind set on this link of the chain only; use Is() to search causes.
  ErrKind OwnKind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // The refusal's detail on this link or the nearest cause that has one.
  const Invalid* Detail() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->detail_) return e->detail_.get();
    }
    return nullptr;
  }
  // This error with `detail` attached (its text and kind unchanged).
  Error WithDetail(Invalid detail) const {
    Error e = *this;
    e.detail_ = std::make_shared<const Invalid>(std::move(detail));
    return e;
  }

  // True when this error or any error it wraps has the given kind.
  bool Is(ErrKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

  // New error whose text is `text` (which should already embed the cause's
  // text) and which keeps `cause` recognisable by kind.
  static Error WithCause(std::string text, const Error& cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

 private:
  std::string text_;
  ErrKind kind_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const Invalid> detail_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline bool Is(const Error& err, ErrKind kind) { return err.Is(kind); }

// A plain error from a format string: Errorf("invalid port {}", p).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "prefix: cause", keeping the cause's kind: Wrap("store: open", err).
inline Error Wrap(std::string_view prefix, const Error& cause) {
  return Error::WithCause(fmt::format("{}: {}", prefix, cause.Text()), cause);
}

// A format with "{}" slots where the last argument is the wrapped error, as in
// Wrapf("{}: port {} is reserved", ErrValidation(), 22) - the error's text is
// inserted wherever its argument is placed and its kind is kept.
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::WithCause(fmt::format(f, std::forward<Args>(args)...), cause);
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// The shared sentinel errors.
inline Error ErrNotFound() { return Error("not found", ErrKind::kNotFound); }
inline Error ErrValidation() { return Error("validation error", ErrKind::kValidation); }
inline Error ErrInvalidCredentials() {
  return Error("invalid credentials", ErrKind::kInvalidCredentials);
}
inline Error ErrTooManyAttempts() {
  return Error("too many attempts, temporarily locked", ErrKind::kTooManyAttempts);
}
inline Error ErrMihomoNotRunning() {
  return Error("mihomo is not running", ErrKind::kMihomoNotRunning);
}

inline Error ErrEndOfStream() { return Error("EOF", ErrKind::kEndOfStream); }
inline Error ErrProcessFinished() {
  return Error("os: process already finished", ErrKind::kProcessFinished);
}

// A refusal whose text is the whole message, carrying the conflict kind.
template <class... Args>
Error ConflictErrorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), ErrKind::kConflict);
}

// "validation error: <reason>" carrying the validation kind.
template <class... Args>
Error ValidationErrorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::WithCause(
      fmt::format("validation error: {}", fmt::format(f, std::forward<Args>(args)...)),
      ErrValidation());
}

// "validation error: <reason>" with the refusal's detail attached.
template <class... Args>
Error InvalidErrorf(Invalid detail, fmt::format_string<Args...> f, Args&&... args) {
  return ValidationErrorf(f, std::forward<Args>(args)...).WithDetail(std::move(detail));
}

// A plain error (no kind, no prefix) with a refusal's detail: for checks
// whose callers answer 400 with the text as it is.
template <class... Args>
Error Refusalf(Invalid detail, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...)).WithDetail(std::move(detail));
}

}  // namespace core
