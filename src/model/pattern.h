// What a stored pattern means to the proxy core, and which patterns or texts
// the core cannot be given. The panel's checks and the configuration
// generator both ask here, so an input the panel refuses is exactly one the
// generator would have to drop. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace model {

// One core rule without its target: "TYPE,payload[,params]" split apart.
struct CoreRule {
  std::string type;     // DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, DOMAIN-REGEX, IP-CIDR
  std::string payload;
  std::string params;   // "no-resolve" for addresses, else empty

  std::string Line() const;
};

// The rule a pattern of a kind stands for. Wildcards become an anchored
// DOMAIN-REGEX ("*" any run, dots included; "?" one character), because the
// pinned core has no wildcard rule. Trailing dots of a domain, suffix or
// wildcard pattern are dropped, as the core drops them from host names.
CoreRule PatternRule(std::string_view pattern, std::string_view kind);

// Why the core must not be given this pattern (an English sentence), or
// nullopt. Covers empty patterns, line breaks and other control characters,
// commas (they split a rule line; only regular expressions may carry them),
// regular expressions that do not compile (with the engine's message) and
// payloads that would match every connection once normalised.
std::optional<std::string> PatternProblem(std::string_view pattern, std::string_view kind);
// The same refusal as an error whose detail names the field and the reason.
std::optional<core::Error> PatternRefusal(std::string_view pattern, std::string_view kind);

// Why a text cannot be carried into the core's configuration unchanged, or
// nullopt: bytes that are not UTF-8. (Every valid character can be written.)
std::optional<std::string> TextProblem(std::string_view text);

// Why a proxy's host, user name or password cannot be stored, or nullopt.
// None of them may hold control characters (line breaks, NUL, tabs, ...) or
// bytes that are not UTF-8: they travel in proxy handshakes, in the core's
// configuration and in the one-line "host:port:user:pass" forms. A host
// additionally holds no blanks and no commas (no host name or address has
// them, and a comma splits the core's proxy lists). Every place that stores
// such a record asks here.
std::optional<std::string> ProxyTextProblem(std::string_view host, std::string_view user,
                                            std::string_view pass);
// The same refusal as an error whose detail names the field and the reason.
std::optional<core::Error> ProxyTextRefusal(std::string_view host, std::string_view user,
                                            std::string_view pass);

// A host name as the core compares it: trailing dots removed (the core trims
// them from every requested name).
std::string_view CoreHost(std::string_view host);

// The regular expression for a wildcard pattern, anchored at both ends.
std::string WildcardRegex(std::string_view pattern);

}  // namespace model
