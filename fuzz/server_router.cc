// Drives the whole panel pipeline (allow list, session check, router and the
// handlers) with arbitrary requests over in-memory fakes. Input layout:
// byte 0 picks the method and whether a valid session cookie is sent, then
// "target\nheader: value\n...\n\nbody".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../tests/fakes/fake_inbound.h"
#include "../tests/fakes/fake_mihomo.h"
#include "../tests/fakes/fake_store.cc"
#include "auth/auth.h"
#include "common/bcrypt.h"
#include "common/log.h"
#include "server/api.h"
#include "server/jobs.h"

namespace {

struct World {
  fakes::FakeStore store;
  fakes::FakeMihomo mihomo;
  fakes::FakeInbound inbound;
  std::unique_ptr<auth::Auth> auth;
  server::Jobs jobs{1};
  std::unique_ptr<server::Api> api;
  std::string token;

  World() {
    common::SetLogSink([](std::string_view) {});
    model::Admin a;
    a.Username = "admin";
    a.PasswordHash = *common::BcryptHash("password", 4);
    store.SetAdmin(a);
    config::Config cfg;
    cfg.PanelAllowCIDR = "10.0.0.0/8";
    auth = std::make_unique<auth::Auth>(store, cfg, auth::Options{.bcrypt_cost = 4});
    token = *auth->Login("admin", "password", "127.0.0.1");
    server::Deps d{&store, &mihomo, &inbound, auth.get(), nullptr, cfg};
    api = server::New(d, &jobs);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (size == 0) return 0;
  static const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW"};
  server::Request r;
  r.method = kMethods[data[0] & 7];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  auto line_end = in.find('\n');
  r.target = std::string(in.substr(0, line_end));
  in = line_end == std::string_view::npos ? std::string_view() : in.substr(line_end + 1);
  while (!in.empty()) {
    auto nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  r.body = std::string(in);
  if (data[0] & 8) r.headers.emplace_back("Cookie", "ql_session=" + w.token);
  r.remote_addr = (data[0] & 16) ? "127.0.0.1:4000" : "192.0.2.1:4000";
  server::Response resp = w.api->Serve(r);
  if (resp.status < 100 || resp.status > 599) __builtin_trap();
  // Passwords never leave the API except in the connection document. (The
  // panel's own script files name the field and are not answers about data.)
  bool json_answer = false;
  for (const auto& [k, v] : resp.headers) {
    if (k == "Content-Type" && v.starts_with("application/json")) json_answer = true;
  }
  if (json_answer && resp.body.find("\"password\"") != std::string::npos) __builtin_trap();
  return 0;
}
