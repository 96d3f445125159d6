// The panel's pipeline over a real SQLite store in a temporary directory, with
// the core and the inbound faked and a fixed session ("tok" for "admin").
// Requests run on the calling thread through Api::Serve; background jobs on
// their own pool. One per test.
#pragma once

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "fakes/fake_inbound.h"
#include "fakes/fake_mihomo.h"
#include "server/api.h"
#include "server/jobs.h"
#include "store/store.h"
#include "support/test_support.h"

namespace storeapi {

// The value of a store call (the test fails when there is none).
template <class T>
T Val(core::Result<T> r) {
  EXPECT_TRUE(r) << r.error().Text();
  return r ? std::move(*r) : T{};
}

// The answer parsed as a JSON object (the test fails when it is not one).
boost::json::object Obj(const std::string& s);
// A text member, "" when missing or not text.
std::string Str(const boost::json::object& o, const char* key);
// The "error" text of an error answer.
inline std::string ErrorText(const std::string& body) { return Str(Obj(body), "error"); }

struct Answer {
  int status = 0;
  std::string body;
  server::Headers headers;
};

class StoreApi {
 public:
  // `aes_key` empty: a fresh random key. `dir` empty: a fresh directory.
  explicit StoreApi(std::string aes_key = "", std::string dir = "");
  ~StoreApi();

  Answer Do(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& host = "gw.example:8443", const std::string& peer = "127.0.0.1:40000");
  void WaitJobs() { ASSERT_TRUE(jobs_.WaitIdle(std::chrono::seconds(10))); }
  // The audit entries as "action detail", oldest first.
  std::vector<std::string> Audit();

  store::Store& st() { return *store_; }
  const config::Config& cfg() const { return cfg_; }
  server::Env& env() { return api_->mutable_env(); }

  fakes::CallLog log;
  fakes::FakeMihomo mihomo{&log};
  fakes::FakeInbound inbound{&log};

 private:
  std::unique_ptr<test_support::TempDir> tmp_;
  config::Config cfg_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<contracts::Auth> auth_;
  server::Jobs jobs_{1};
  std::unique_ptr<server::Api> api_;
};

}  // namespace storeapi
