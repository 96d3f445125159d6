// The HTTPS client for the update host (libcurl): https only, certificate and
// host verification, one overall deadline across redirects, and a redirect
// policy chosen by the caller. CURL_CA_BUNDLE in the environment names the CA
// file to trust instead of the system's (mirrors with a private CA, tests).
// Blocks the calling thread; safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace update {

struct HttpClient {
  std::chrono::milliseconds timeout{30000};
  // false: a redirect answer is the final answer. true: a redirect is
  // followed only to a URL that begins with `follow_prefix`; any other one
  // fails with "chặn redirect ra ngoài domain: <url>".
  bool follow = false;
  std::string follow_prefix;
};

// Receives the final answer: `begin` once with the status before any body
// byte, then the body in pieces. An error from either ends the transfer and
// is returned as it is.
struct BodySink {
  std::function<core::Result<void>(long status)> begin;
  std::function<core::Result<void>(std::string_view chunk)> write;
};

// GET; the final status, or the transport / sink error.
core::Result<long> HttpGet(const HttpClient& c, const std::string& url, BodySink& sink);

struct HttpAnswer {
  long status = 0;
  std::string body;  // at most `max_body` bytes; the rest is dropped
};
core::Result<HttpAnswer> HttpGetBody(const HttpClient& c, const std::string& url, size_t max_body);

}  // namespace update
