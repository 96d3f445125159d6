// Host-name patterns as the proxy core evaluates them. Every component that
// must predict the core's routing (the panel's checks, the auto-bypass
// engine, the stand-in core) matches here, so they cannot drift apart.
//
// The core's behaviour reproduced:
// - DOMAIN, DOMAIN-SUFFIX and DOMAIN-KEYWORD payloads are lower-cased with
//   Unicode's simple mapping; the host is compared as the client sent it
//   (not lower-cased), after its trailing dots were removed.
// - DOMAIN-REGEX is case-insensitive and unanchored, on the host as sent.
//   The core's engine is .NET-style; this one is PCRE2 in UTF mode with
//   Unicode classes, its closest C++ relative (differences in the README of
//   apps/minicore).
// Pure functions and immutable objects; any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

struct pcre2_real_code_8;

namespace hostmatch {

// Lower-cases every code point with Unicode's simple mapping (as the core
// does with rule payloads). Bytes that are not UTF-8 are kept as they are.
std::string Lower(std::string_view s);

// A requested host name as the core routes it: all trailing dots removed.
std::string_view TrimDots(std::string_view host);

// A compiled case-insensitive, unanchored regular expression. Copies share
// the compiled program.
class Regex {
 public:
  // Fails with the engine's own message and the offset it refers to, like
  // "missing closing parenthesis at offset 1".
  static core::Result<Regex> Compile(std::string_view pattern);
  // True when the expression matches anywhere in `subject`. A subject that
  // is not UTF-8 is searched in its valid parts; a match that exhausts the
  // engine's step limit counts as no match.
  bool Find(std::string_view subject) const;
  const std::string& Pattern() const { return pattern_; }

 private:
  std::string pattern_;
  std::shared_ptr<pcre2_real_code_8> code_;
};

// One host rule of the core: DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD or
// DOMAIN-REGEX with its payload.
class Rule {
 public:
  enum class Type { kDomain, kSuffix, kKeyword, kRegex };
  // `type` as written in a rule line (upper case). Fails for other types
  // ("unsupported rule type X") and for regular expressions that do not
  // compile.
  static core::Result<Rule> Make(std::string_view type, std::string_view payload);
  // `host` is the name the core tests: the sniffed name when there is one,
  // else the requested one ("" for address destinations).
  bool Match(std::string_view host) const;
  Type Kind() const { return type_; }
  // The payload as the core keeps it (lower-cased for the plain types).
  const std::string& Payload() const { return payload_; }

 private:
  Type type_ = Type::kDomain;
  std::string payload_;
  std::shared_ptr<const Regex> regex_;
};

// Shell-style match of a whole text, code point by code point: "*" any run
// (dots included, empty too), "?" exactly one character, anything else
// itself. Case-sensitive; callers fold case first when they need to.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace hostmatch
