/*
 * Wires a whole panel API over a real store and the fakes, so a test can send requests and see
 * both the answer and the audit trail. The constructor opens the store and hands plain pointers to
 * it, the fakes and the fixed auth to the API; Do passes each request through Serve, and Audit
 * reads the same store. If the store does not open, the constructor records a failure and leaves
 * store_ and api_ null, so the other methods need a successful open.
 */
#include "store_api.h"

#include <algorithm>

#include "common/json_read.h"
#include "common/text.h"

namespace storeapi {

namespace {

class FixedAuth : public contracts::Auth {
 public:
  core::Result<std::string> Login(const std::string&, const std::string&,
                                  const std::string&) override {
    return core::Fail(core::ErrInvalidCredentials());
  }
  std::optional<std::string> Validate(const std::string& token) override {
    // The same value Do puts in its session cookie, which is how its requests act as admin without
    // a login.
    if (token == "tok") return std::string("admin");
    return std::nullopt;
  }
  void Logout(const std::string&) override {}
  core::Result<void> ChangePassword(const std::string&, const std::string&, const std::string&,
                                    const std::string&) override {
    return core::Fail(core::ErrInvalidCredentials());
  }
};

}  // namespace

boost::json::object Obj(const std::string& s) {
  auto v = common::ParseJSON(s);
  EXPECT_TRUE(v && v->is_object()) << s;
  // EXPECT does not end the test, so the empty object lets the caller carry on.
  return v && v->is_object() ? v->as_object() : boost::json::object();
}

std::string Str(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

StoreApi::StoreApi(std::string aes_key, std::string dir) {
  if (dir.empty()) {
    tmp_ = std::make_unique<test_support::TempDir>("quenlar-storeapi");
    dir = tmp_->path();
  }
  cfg_.DataDir = dir;
  cfg_.DBPath = dir + "/quenlar.db";
  cfg_.AESKey = aes_key.empty() ? *common::RandomBytes(32) : aes_key;
  cfg_.PanelAddr = "127.0.0.1:8443";
  store::OpenOptions opts;
  // 4 is the lowest cost bcrypt accepts, which keeps password hashing quick.
  opts.bcrypt_cost = 4;
  auto s = store::Store::Open(cfg_, opts);
  if (!s) {
    ADD_FAILURE() << s.error().Text();
    return;
  }
  store_ = std::move(*s);
  auth_ = std::make_unique<FixedAuth>();
  server::Deps d;
  d.Store = store_.get();
  d.Mihomo = &mihomo;
  d.Inbound = &inbound;
  d.Auth = auth_.get();
  d.Cfg = cfg_;
  // Set after the copy, so cfg_ and what cfg() returns are unaffected.
  d.Cfg.UseEdge = true;
  api_ = server::New(d, &jobs_);
}

StoreApi::~StoreApi() {
  // Jobs stop before the API and the store go, because a running job may still use them.
  jobs_.Stop();
  api_.reset();
  store_.reset();
}

Answer StoreApi::Do(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& host, const std::string& peer) {
  server::Request r;
  r.method = method;
  r.target = path;
  r.body = body;
  r.remote_addr = peer;
  r.headers.emplace_back("Cookie", "ql_session=tok");
  if (!host.empty()) r.headers.emplace_back("Host", host);
  if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  server::Response w = api_->Serve(r);
  return Answer{w.status, w.body, w.headers};
}

std::vector<std::string> StoreApi::Audit() {
  std::vector<std::string> out;
  auto list = store_->ListAudit(1000);
  if (!list) return out;
  for (const auto& e : *list) out.push_back(e.Action + " " + e.Detail);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace storeapi
