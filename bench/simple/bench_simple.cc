// Times the simple-form save of 500 input proxies (500 upstreams and 500
// ports) and the GET of the resulting form, then backup and restore of 5,000
// ports, each through the panel pipeline (no TLS) over a real SQLite store in
// a temporary directory. Baseline: the same number of bare store upserts in
// one transaction. Prints medians over the runs; usage: bench_simple [runs].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json_read.h"
#include "common/log.h"
#include "common/text.h"
#include "server/backup.h"
#include "server/simple.h"
#include "store_api.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values: 3 for 1, 2, 3, 4. The input must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times one call. The callers' lambdas store their answer in an outer variable, so it can be
// checked after the clock has stopped.
template <class F>
double timed(F&& f) {
  auto t0 = Clock::now();
  f();
  return ms(Clock::now() - t0);
}

std::string form500() {
  std::string lines;
  for (int i = 0; i < 500; i++) {
    // A backslash and an n, not a line break: JSON forbids raw line breaks inside strings, and the
    // decoder turns the pair into one. The raw literals below use the same escape.
    if (i) lines += "\\n";
    lines += "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1:" +
             std::to_string(1000 + i) + ":user" + std::to_string(i) + ":pass" + std::to_string(i);
  }
  return R"({"inputProxy":")" + lines +
         R"(","inputType":"socks5","domain1":"a.example\nb.example","ipAuthEnabled":true,)"
         R"("portAuthEnabled":true,"portUsername":"cli","portPassRandom":true,)"
         R"("whitelist":"203.0.113.0/24\n198.51.100.0/24"})";
}

// Ends the whole benchmark on any status but 200, since the time of a failed request would
// mislead. Only the first 200 bytes of the body are shown.
void check(const storeapi::Answer& a, const char* what) {
  if (a.status != 200) {
    std::fprintf(stderr, "%s failed: %d %s\n", what, a.status, a.body.substr(0, 200).c_str());
    std::exit(1);
  }
}

// 5,000 ports over 500 upstreams, written straight into the store.
void populate5000(store::Store& st) {
  // All 5,500 writes share one transaction, which avoids a commit for each; this setup is not
  // timed.
  auto r = st.Transact([&]() -> core::Result<void> {
    std::vector<std::string> ups;
    for (int i = 0; i < 500; i++) {
      model::Upstream u;
      u.Name = "up" + std::to_string(i);
      u.Type = "http";
      u.Host = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      u.Port = 3128;
      u.Username = "u";
      u.Password = "upstream-password-" + std::to_string(i);
      u.Status = "unknown";
      auto s = st.UpsertUpstream(u);
      if (!s) return core::Fail(s.error());
      // The store assigns the IDs, so they are collected here for the ports to refer to.
      ups.push_back(s->ID);
    }
    for (int i = 0; i < 5000; i++) {
      model::Port p;
      p.PortNumber = 30000 + i;
      // Spreads the ports evenly, ten to each upstream: ports 7 and 507 share ups[7].
      p.UpstreamID = ups[i % 500];
      p.ProfileID = "prof-1";
      p.AuthMode = "userpass";
      p.Username = "client" + std::to_string(i);
      p.Password = "client-password-" + std::to_string(i);
      p.Enabled = true;
      p.Status = "idle";
      if (auto s = st.UpsertPort(p); !s) return core::Fail(s.error());
    }
    return {};
  });
  if (!r) {
    std::fprintf(stderr, "populate: %s\n", r.error().Text().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // At least one run, because median needs a sample; text that is not a number counts as 0 and so
  // becomes 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  common::SetLogSink([](std::string_view) {});
  const std::string form = form500();

  std::vector<double> baseline, first_save, second_save, get, untransacted;
  for (int run = 0; run < runs; run++) {
    {
      // A new store in a scope of its own, so each run of the baseline starts empty and is closed
      // before the next measurement.
      storeapi::StoreApi api;
      baseline.push_back(timed([&] {
        (void)api.st().Transact([&]() -> core::Result<void> {
          for (int i = 0; i < 500; i++) {
            model::Upstream u;
            u.Host = "10.0.0." + std::to_string(i % 250);
            u.Port = 1000 + i;
            u.Password = "p";
            auto s = api.st().UpsertUpstream(u);
            model::Port p;
            p.PortNumber = 20000 + i;
            p.UpstreamID = s->ID;
            p.Password = "p";
            (void)api.st().UpsertPort(p);
          }
          return {};
        });
      }));
    }
    storeapi::StoreApi api;
    storeapi::Answer a;
    // The store is still empty here, so this save has to create every row. It must come before the
    // second save, which finds those rows in place.
    first_save.push_back(timed([&] { a = api.Do("POST", "/api/simple/config", form); }));
    check(a, "first save");
    second_save.push_back(timed([&] { a = api.Do("POST", "/api/simple/config", form); }));
    {
      // The same first save with every write committed on its own, to show
      // what the transaction buys.
      storeapi::StoreApi bare;
      server::SimpleConfig f;
      (void)common::DecodeJSON(form, f);
      // Parsing stays outside the clock, so this figure covers the store work only, while the
      // request above also includes decoding and parsing.
      auto proxies = server::parseProxyList(f.InputProxy, f.InputType);
      auto plan = server::resolveAuthPlan(bare.st(), f);
      untransacted.push_back(timed([&] {
        (void)simple::SyncSimpleProfiles(bare.st(), "bypass_list", false, f.Domain1, "");
        auto r = simple::SyncSimpleUpstreamsAndPorts(bare.st(), proxies.items, *plan, {});
        if (!r) std::fprintf(stderr, "untransacted: %s\n", r.error().Text().c_str());
      }));
    }
    // The block above does not touch a, which still holds the answer of the second save.
    check(a, "second save");
    // Ten reads per run, so this median rests on ten times as many samples as the saves.
    for (int i = 0; i < 10; i++) {
      get.push_back(timed([&] { a = api.Do("GET", "/api/simple/config"); }));
      check(a, "get");
    }
    // Lets background jobs finish before the store goes out of scope at the end of the run.
    api.WaitJobs();
  }
  std::printf("simple form, 500 input proxies (%d runs, medians):\n", runs);
  std::printf("  baseline: 500 upstream + 500 port upserts in one transaction  %8.1f ms\n",
              median(baseline));
  std::printf("  POST /api/simple/config, empty store (creates 500+500)          %8.1f ms  (%.1fx baseline)\n",
              median(first_save), median(first_save) / median(baseline));
  std::printf("  POST /api/simple/config, same form again                        %8.1f ms\n",
              median(second_save));
  std::printf("  the same first save without a transaction (a commit per write)  %8.1f ms\n",
              median(untransacted));
  std::printf("  GET  /api/simple/config with 500 lines                          %8.1f ms\n",
              median(get));

  std::vector<double> backup, restore_fresh, restore_same, collect;
  size_t file_size = 0;
  for (int run = 0; run < runs; run++) {
    // A new key for each run, given to both stores, so the one that restores the file has the same
    // key as the one that wrote it.
    std::string key = *common::RandomBytes(32);
    storeapi::StoreApi src(key);
    populate5000(src.st());
    // Calls the store reader directly, to show how long reading the records takes without the
    // request around it.
    collect.push_back(timed([&] { (void)server::collectBackup(src.st()); }));
    storeapi::Answer file;
    backup.push_back(timed([&] { file = src.Do("GET", "/api/backup"); }));
    check(file, "backup");
    file_size = file.body.size();
    storeapi::Answer a;
    // The file was just taken from this store, so the restore meets records that already exist,
    // unlike the one into dst below.
    restore_same.push_back(timed([&] { a = src.Do("POST", "/api/restore", file.body); }));
    check(a, "restore onto itself");
    // Opened outside the timed call, so creating the database is not counted as part of the
    // restore.
    storeapi::StoreApi dst(key);
    restore_fresh.push_back(timed([&] { a = dst.Do("POST", "/api/restore", file.body); }));
    check(a, "restore onto a fresh store");
    src.WaitJobs();
    dst.WaitJobs();
  }
  std::printf("backup and restore, 5,000 ports over 500 upstreams (%d runs, medians):\n", runs);
  std::printf("  reading every record (one transaction)                         %8.1f ms\n",
              median(collect));
  // The size comes from the last run, while the time is the median over all of them.
  std::printf("  GET  /api/backup (file %zu bytes)                          %8.1f ms\n", file_size,
              median(backup));
  std::printf("  POST /api/restore onto a fresh store                            %8.1f ms\n",
              median(restore_fresh));
  std::printf("  POST /api/restore onto the same records                         %8.1f ms\n",
              median(restore_same));
  return 0;
}
