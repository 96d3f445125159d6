/*
 * Delivers queued JSON bodies to the webhook address kept in the settings, one at a time and in
 * order, on a thread of its own. Enqueue adds a body under the mutex and wakes run, which takes
 * the oldest and posts it with growing pauses between attempts. A body being retried holds up
 * those behind it. The queue lives only in memory, so what is undelivered at destruction is lost.
 */
#include "plan_webhook.h"

#include <curl/curl.h>

#include <algorithm>

#include "common/log.h"
#include "common/text.h"
#include "store/settings.h"

namespace quenlar {

namespace {

struct WebhookSetting {
  std::string URL;
  static constexpr auto kFields = std::make_tuple(common::F("url", &WebhookSetting::URL));
};

// libcurl takes any count other than the full size as a write error, so the whole block is
// reported as consumed.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

// The thread starts during construction, so thread_ must be declared after every member that run
// uses.
PlanWebhook::PlanWebhook(contracts::Store& store, PlanWebhookOptions opts, const core::Clock& clock)
    : store_(store), opts_(opts), clock_(clock), thread_([this](std::stop_token st) { run(st); }) {}

PlanWebhook::~PlanWebhook() {
  // The stop must be requested before the join, or run would go on waiting for work. A Post under
  // way is not interrupted, so the join can last until its timeout.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void PlanWebhook::Enqueue(std::string json) {
  {
    core::MutexLock lk(mu_);
    // A full queue loses its oldest body: with a capacity of 3 and A, B, C waiting, D pushes out
    // A.
    if (q_.size() >= opts_.capacity) q_.pop_front();
    q_.push_back(std::move(json));
  }
  cv_.NotifyOne();
}

// A failed read and an unset address both give an empty string, which run takes as switched off.
std::string PlanWebhook::url() {
  auto s = store::ReadJSONSetting(store_, store::kSettingPlanWebhook, WebhookSetting{});
  return s ? s->URL : std::string();
}

// Any HTTP status counts as a result, even 500; an error means that the transfer itself failed.
core::Result<long> PlanWebhook::Post(const std::string& url, const std::string& json,
                                     std::chrono::milliseconds timeout) {
  CURL* c = curl_easy_init();
  if (c == nullptr) return core::Failf("webhook: curl init failed");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so json must stay alive until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, json.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed; its 3xx status goes back to run, which counts it as a failure.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return core::Failf("webhook: {}", curl_easy_strerror(rc));
  return status;
}

void PlanWebhook::run(std::stop_token st) {
  while (!st.stop_requested()) {
    std::string body;
    {
      core::MutexLock lk(mu_);
      // A false result means stop with nothing queued. The lock is released before posting, so
      // Enqueue never waits for the network.
      if (!cv_.Wait(lk, st, [&] {
            mu_.AssertHeld();
            return !q_.empty();
          })) {
        return;
      }
      body = std::move(q_.front());
      q_.pop_front();
    }
    auto backoff = opts_.first_backoff;
    for (int attempt = 1; attempt <= opts_.attempts && !st.stop_requested(); ++attempt) {
      // Read again before each attempt, so a changed address already applies to the next retry.
      const std::string to = url();
      if (to.empty()) break;  // switched off meanwhile
      auto r = Post(to, body, opts_.timeout);
      if (r && *r >= 200 && *r < 300) break;
      const std::string why = r ? "status " + std::to_string(*r) : r.error().Text();
      if (attempt == opts_.attempts) {
        common::Logf("plans: webhook gave up after {} attempts: {}", attempt, why);
        break;
      }
      common::Logf("plans: webhook attempt {} failed ({}), again in {}", attempt, why,
                   common::FormatDuration(backoff));
      if (!clock_.WaitFor(backoff, st)) return;
      // Doubles up to the limit: from 1 s with a limit of 5 s the pauses are 1, 2, 4, 5.
      backoff = std::min(backoff * 2, opts_.max_backoff);
    }
  }
}

}  // namespace quenlar
