/*
 * Fetches a URL with one libcurl handle and walks redirects in its own loop. Each pass sets up the
 * handle anew, runs one transfer, and then ends or takes the next URL. Meanwhile the write
 * callback streams body pieces to the caller's sink, with Transfer carrying state between loop and
 * callback. HttpGetBody is a sink on top that collects the body in memory.
 */
#include "update/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace update {

namespace {

constexpr int kMaxRedirects = 10;

struct Transfer {
  BodySink* sink = nullptr;
  CURL* curl = nullptr;
  bool skip_body = false;  // a redirect that will be followed
  bool begun = false;
  bool follow = false;
  // Kept here because the callback can only return a byte count to libcurl, not an error of its
  // own.
  std::optional<core::Error> sink_error;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->begun && !t->skip_body) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // This test must match the one after the transfer in HttpGet: a redirect that will be followed
    // must not reach the sink, while a 3xx without a location is a final answer and does.
    if (t->follow && status >= 300 && status < 400) {
      char* loc = nullptr;
      curl_easy_getinfo(t->curl, CURLINFO_REDIRECT_URL, &loc);
      if (loc != nullptr && *loc != '\0') {
        t->skip_body = true;
        // Claiming the whole length keeps the transfer going while the bytes are dropped; a
        // different count makes libcurl abort it.
        return len;
      }
    }
    t->begun = true;
    if (auto r = t->sink->begin(status); !r) {
      t->sink_error = r.error();
      return 0;
    }
  }
  if (t->skip_body) return len;
  if (auto r = t->sink->write(std::string_view(data, len)); !r) {
    t->sink_error = r.error();
    return 0;
  }
  return len;
}

}  // namespace

core::Result<long> HttpGet(const HttpClient& c, const std::string& first_url, BodySink& sink) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return core::Failf("Get \"{}\": cannot create an HTTP client", first_url);

  const auto deadline = std::chrono::steady_clock::now() + c.timeout;
  const char* ca = std::getenv("CURL_CA_BUNDLE");
  std::string url = first_url;
  for (int hop = 0;; ++hop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Each hop gets only what remains: with 30000 ms in all and 12000 spent, 18000 are left. Zero
    // must not reach libcurl, which reads a timeout of 0 as no limit.
    if (left.count() <= 0) {
      return core::Failf("Get \"{}\": context deadline exceeded (Client.Timeout exceeded)", url);
    }
    Transfer t;
    t.sink = &sink;
    t.curl = curl.get();
    t.follow = c.follow;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    // The reset clears the options, including pointers to the previous pass's Transfer and errbuf,
    // so every option has to be set again below.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca != nullptr && *ca != '\0') curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "quenlar-update/1");
    CURLcode rc = curl_easy_perform(h);
    // Checked before rc, because a callback that stops the transfer also makes libcurl report a
    // write error, which would hide the sink's own.
    if (t.sink_error) return core::Fail(*t.sink_error);
    if (rc != CURLE_OK) {
      return core::Failf("Get \"{}\": {}", url, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* loc = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
    if (c.follow && status >= 300 && status < 400 && loc != nullptr && *loc != '\0') {
      // Copied because loc points into memory owned by the handle, which the next pass reuses.
      std::string next = loc;
      // The empty prefix is refused explicitly, since every string starts with it.
      if (!next.starts_with(c.follow_prefix) || c.follow_prefix.empty()) {
        return core::Failf("chặn redirect ra ngoài domain: {}", next);
      }
      // hop counts from 0, so this stops at hop 9, after ten requests.
      if (hop + 1 >= kMaxRedirects) {
        return core::Failf("Get \"{}\": stopped after {} redirects", next, kMaxRedirects);
      }
      url = std::move(next);
      continue;
    }
    // An answer without a body never calls onBody, so the sink learns the status here.
    if (!t.begun) {
      t.begun = true;
      if (auto r = sink.begin(status); !r) return core::Fail(r.error());
    }
    return status;
  }
}

core::Result<HttpAnswer> HttpGetBody(const HttpClient& c, const std::string& url, size_t max_body) {
  HttpAnswer a;
  BodySink sink;
  sink.begin = [](long) -> core::Result<void> { return {}; };
  sink.write = [&](std::string_view chunk) -> core::Result<void> {
    // With a limit of 10 and 8 bytes held, a chunk of 5 adds 2. Later chunks are dropped but still
    // accepted, so a long body is cut short without an error.
    if (a.body.size() < max_body) a.body.append(chunk.substr(0, max_body - a.body.size()));
    return {};
  };
  auto status = HttpGet(c, url, sink);
  if (!status) return core::Fail(status.error());
  a.status = *status;
  return a;
}

}  // namespace update
