// Load target for the panel benchmarks: the real HTTPS server over in-memory
// fakes with 1,000 ports and a cost-12 admin password. Prints "PORT <n>" and
// "COOKIE <token>", serves for --seconds, and with --attack N runs N clients
// that post wrong passwords to /api/login from rotating loopback source
// addresses (so throttling does not stop the bcrypt work), printing how many
// attempts they made.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "common/bcrypt.h"
#include "common/log.h"
#include "fakes/fake_inbound.h"
#include "fakes/fake_mihomo.h"
#include "fakes/fake_store.h"
#include "server/api.h"
#include "server/https.h"
#include "server/jobs.h"

namespace {

// libcurl treats a return value below s * n as a write error. Without a callback it would print
// the answers to stdout, among the PORT and COOKIE lines.
size_t discard(char*, size_t s, size_t n, void*) { return s * n; }

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30, attackers = 0, attack_delay = 0;
  std::string cert, key;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--attack") attackers = std::atoi(argv[i + 1]);
    if (a == "--attack-delay") attack_delay = std::atoi(argv[i + 1]);
    if (a == "--cert") cert = argv[i + 1];
    if (a == "--key") key = argv[i + 1];
  }
  // Drops log output, so that writing it does not add to the measured load.
  common::SetLogSink([](std::string_view) {});
  fakes::FakeStore store;
  fakes::FakeMihomo mihomo;
  fakes::FakeInbound inbound;
  {
    model::MihomoStatus up;  // a core that answers, so health is 200
    up.Running = true;
    up.State = "running";
    up.Version = "v1.19.3";
    up.Configured = true;
    mihomo.SetStatus(up);
  }
  model::Admin admin;
  admin.Username = "admin";
  // Hashed once during setup. Cost 12 means 2^12 = 4096 rounds of bcrypt key setup, and checking a
  // password against this hash costs the same again.
  admin.PasswordHash = *common::BcryptHash("bench-password", 12);
  store.SetAdmin(admin);
  model::LiveStats live;
  // A mixed population: odd ports use the whitelist, every tenth port is disabled (100 in all),
  // and every third has live figures (334 in all). Port 20030 is both disabled and live.
  for (int n = 0; n < 1000; n++) {
    model::Port p;
    p.PortNumber = 20000 + n;
    p.AuthMode = n % 2 ? "whitelist" : "userpass";
    p.Username = "user" + std::to_string(n);
    p.Password = "pass" + std::to_string(n);
    p.UpstreamID = "up-0123456789ab";
    p.ProfileID = "simple-1";
    p.Enabled = n % 10 != 0;
    store.UpsertPort(p);
    if (n % 3 == 0) live.PerPort[model::PortIdentity(p.PortNumber)] = {1000, 2000, 0, 0, 4, true};
  }
  mihomo.SetLive(live);

  config::Config cfg;
  cfg.UseEdge = true;
  auth::Auth auth(store, cfg);
  server::Jobs jobs(2);
  // Holds plain pointers to the objects above, which therefore have to outlive the server.
  server::Deps d{&store, &mihomo, &inbound, &auth, nullptr, cfg};
  auto api = server::New(d, &jobs);
  server::ServerOptions so;
  so.cert_file = cert;
  so.key_file = key;
  auto srv = server::HttpsServer::Start(*api, so);
  if (!srv) {
    std::fprintf(stderr, "start: %s\n", srv.error().Text().c_str());
    return 1;
  }
  // A real login supplies the session token, so the reader of the COOKIE line can call the API
  // without logging in.
  auto token = auth.Login("admin", "bench-password", "127.0.0.1");
  std::printf("PORT %u\nCOOKIE %s\n", (*srv)->Port(), token->c_str());
  // stdout is fully buffered when it is a pipe; without the flush a waiting reader would not see
  // the two lines until much later.
  std::fflush(stdout);

  std::atomic<bool> stop{false};
  std::atomic<long> attempts{0}, locked{0};
  std::vector<std::thread> threads;
  const std::string url = "https://127.0.0.1:" + std::to_string((*srv)->Port()) + "/api/login";
  for (int t = 0; t < attackers; t++) {
    // t is copied because the loop changes it; everything else is shared by reference and outlives
    // the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Leaves a quiet period at the start, so the panel can be measured without and then with the
      // login load in one run.
      std::this_thread::sleep_for(std::chrono::seconds(attack_delay));
      CURL* c = curl_easy_init();
      const char* body = R"({"username":"admin","password":"wrong"})";
      for (long i = 0; !stop; i++) {
        // 127.<t+1>.<x>.<y>: four attempts per address stay under the lock.
        long addr = i / 4;
        std::string iface = "host!127." + std::to_string(t + 1) + "." +
                            std::to_string((addr / 250) % 250) + "." + std::to_string(addr % 250 + 1);
        // Clears the options but not the handle's connections, so all options have to be set again
        // each time.
        curl_easy_reset(c);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_INTERFACE, iface.c_str());
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
        // The source address takes effect only when a connection is opened, so each attempt needs
        // a new one. A TLS connection setup is thus part of each attempt's cost.
        curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
        if (curl_easy_perform(c) == CURLE_OK) {
          long code = 0;
          curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
          // Counts answered requests only; a 429 is included here and also counted separately.
          attempts++;
          if (code == 429) locked++;
        }
      }
      curl_easy_cleanup(c);
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  if (attackers > 0) {
    // Measured after the join, so requests still in progress at the stop are covered. With
    // --seconds 30 and --attack-delay 5 the rate is taken over about 25 seconds.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() -
                  attack_delay;
    std::printf("ATTACK %ld login attempts in %.1fs (%.1f/s), %ld answered 429\n", attempts.load(),
                secs, attempts.load() / secs, locked.load());
  }
  (*srv)->Shutdown(std::chrono::seconds(1));
  // Stopped after the server, whose handlers were given a pointer to it.
  jobs.Stop();
  return 0;
}
