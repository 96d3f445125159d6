// Does a room full of dashboards slow the panel down? Serves the real HTTPS
// server over fakes with 1,000 ports and live figures, and measures
// GET /api/health latency from C keep-alive clients for S seconds, first with
// no feed open and then with F /api/ws/live feeds open and read (1,000 ports
// each, one message a second). Prints both side by side.
// Usage: feed_load [--seconds S] [--clients C] [--feeds F]
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "any_auth.h"
#include "common/log.h"
#include "fakes/fake_inbound.h"
#include "fakes/fake_mihomo.h"
#include "fakes/fake_store.h"
#include "server/api.h"
#include "server/https.h"
#include "server/jobs.h"
#include "tls_cert.h"

namespace {

using bench::AnyAuth;

// Returning the full byte count tells libcurl the body was consumed; any other value would abort
// the transfer and turn the request into an error.
size_t discard(char*, size_t s, size_t n, void*) { return s * n; }

// Shared by the client threads of one run. Each thread merges its own results once under `mu`;
// `measure` reads the fields without the lock, after joining them all.
struct Latencies {
  std::mutex mu;
  std::vector<double> ms;
  int errors = 0;
};

// Sends requests back to back over one curl handle, so the connection is reused and the TLS
// handshake normally weighs on the first sample alone. The deadline is checked between requests,
// so a slow last request can run past it by up to the 10 s timeout.
void healthClient(uint16_t port, std::chrono::steady_clock::time_point until, Latencies& out) {
  CURL* c = curl_easy_init();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/health";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The server runs on a self-signed certificate created at startup, which peer verification would
  // reject.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  std::vector<double> mine;
  int errors = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto t0 = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    // A failed request adds to the error count but leaves no latency sample, so timeouts show up
    // under errors and not in the percentiles.
    if (rc != CURLE_OK || code != 200) {
      errors++;
      continue;
    }
    mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                       .count());
  }
  curl_easy_cleanup(c);
  // Merging after the loop keeps the clients from contending for the lock while they are timing
  // requests.
  std::lock_guard lk(out.mu);
  out.ms.insert(out.ms.end(), mine.begin(), mine.end());
  out.errors += errors;
}

// Reads one live feed until `stop`; counts the messages.
void feedClient(uint16_t port, std::atomic<bool>& stop, std::atomic<int>& messages,
                std::atomic<size_t>& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    // `AnyAuth` accepts any token, so the cookie only has to be present with some value.
    std::string req = "GET /api/ws/live HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\nCookie: ql_session=x\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    // Counts frames from the byte stream (header, extended length, payload).
    std::string buf;
    bool upgraded = false;
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      // Bytes OpenSSL has already decrypted are invisible to `poll`, so `SSL_pending` is asked
      // first; otherwise buffered data could wait for the next network packet. The 200 ms limit
      // lets an idle reader notice `stop`.
      if (SSL_pending(ssl) == 0 && poll(&p, 1, 200) <= 0) continue;
      char tmp[65536];
      int n = SSL_read(ssl, tmp, sizeof tmp);
      if (n <= 0) {
        // WANT_READ means no application data is ready yet, not that the feed has ended.
        if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
        break;
      }
      buf.append(tmp, static_cast<size_t>(n));
      // The HTTP response head ends at the first blank line. Only the head is erased, because the
      // same read may already hold the start of the first frame.
      if (!upgraded) {
        auto end = buf.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        upgraded = true;
        buf.erase(0, end + 4);
      }
      for (;;) {
        if (buf.size() < 2) break;
        // The low seven bits of the second byte are the length itself up to 125; 126 and 127
        // announce a 16-bit or 64-bit big-endian length. Bytes 2 and 3 of 0x01 0x00 after a 126
        // give a payload of 256 and a header of 4, so the frame is taken once 260 bytes are
        // buffered.
        size_t len = static_cast<unsigned char>(buf[1]) & 0x7F, hdr = 2;
        if (len == 126) {
          if (buf.size() < 4) break;
          len = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
          hdr = 4;
        } else if (len == 127) {
          if (buf.size() < 10) break;
          len = 0;
          for (int i = 2; i < 10; i++) len = (len << 8) | static_cast<unsigned char>(buf[i]);
          hdr = 10;
        }
        // An incomplete frame stays in `buf` until a later read completes it.
        if (buf.size() < hdr + len) break;
        // Large messages arrive in fragments; the last one carries FIN.
        if (static_cast<unsigned char>(buf[0]) & 0x80) messages++;
        // Payload is added for every fragment, while `messages` grows only on the final one, so
        // their quotient is the size of a whole message.
        bytes += len;
        buf.erase(0, hdr + len);
      }
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
}

// The zeros stand for a run in which no request succeeded; `errors` is still filled in then.
struct Figures {
  double p50 = 0, p99 = 0, max = 0, rps = 0;
  int errors = 0;
};

Figures measure(uint16_t port, int clients, int seconds) {
  Latencies l;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> ts;
  // `std::thread` copies its arguments, so `std::ref` is needed to share `l`; the joins below keep
  // it alive long enough.
  for (int i = 0; i < clients; i++) ts.emplace_back(healthClient, port, until, std::ref(l));
  for (auto& t : ts) t.join();
  Figures f;
  f.errors = l.errors;
  if (l.ms.empty()) return f;
  std::sort(l.ms.begin(), l.ms.end());
  // Percentiles are picked by index from the sorted samples, without interpolation: with 1,000
  // samples, p50 is index 500 and p99 is index 990.
  f.p50 = l.ms[l.ms.size() / 2];
  f.p99 = l.ms[std::min(l.ms.size() - 1, l.ms.size() * 99 / 100)];
  f.max = l.ms.back();
  f.rps = static_cast<double>(l.ms.size()) / seconds;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, clients = 10, feeds = 20;
  // Options are read in name and value pairs; an unknown pair is skipped, and a trailing name
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
    if (a == "--feeds") feeds = std::atoi(argv[i + 1]);
  }
  common::SetLogSink([](std::string_view) {});
  // Done while the program has not yet started its client threads, since curl's global setup is
  // not thread-safe in every build.
  curl_global_init(CURL_GLOBAL_ALL);
  std::string tmpl = (std::filesystem::temp_directory_path() / "feedload-XXXXXX").string();
  // `mkdtemp` replaces the X characters in place, so from here on `tmpl` is the real directory,
  // used for the certificate and removed at the end.
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  auto cert = quenlar::ensureSelfSigned(tmpl, "");
  if (!cert) return 1;

  fakes::FakeStore store;
  fakes::FakeMihomo mihomo;
  fakes::FakeInbound inbound;
  AnyAuth auth;
  model::LiveStats live;
  // Ports 20000 to 20999 go into both the store and the live figures, so each stored port has
  // matching figures to send.
  for (int n = 0; n < 1000; n++) {
    model::Port p;
    p.PortNumber = 20000 + n;
    p.UpstreamID = "up-0123456789ab";
    p.ProfileID = "simple-1";
    p.AuthMode = "userpass";
    p.Enabled = true;
    (void)store.UpsertPort(p);
    live.PerPort[model::PortIdentity(p.PortNumber)] = {1000 + n, 50000 + n, 1LL << 30, 1LL << 31,
                                                       n % 7, true};
  }
  mihomo.SetLive(live);
  model::MihomoStatus st;
  st.Running = true;
  st.State = "running";
  st.Configured = true;
  mihomo.SetStatus(st);

  server::Jobs jobs(1);
  server::Deps d;
  // The dependencies are raw pointers to locals declared before the server, so they are destroyed
  // after it.
  d.Store = &store;
  d.Mihomo = &mihomo;
  d.Inbound = &inbound;
  d.Auth = &auth;
  auto api = server::New(d, &jobs);
  server::ServerOptions so;
  so.cert_file = cert->cert;
  so.key_file = cert->key;
  auto srv = server::HttpsServer::Start(*api, so);
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().Text().c_str());
    return 1;
  }
  uint16_t port = (*srv)->Port();

  // Must run before any feed is opened, as it is the baseline for the second run.
  Figures quiet = measure(port, clients, seconds);

  std::atomic<bool> stop{false};
  std::atomic<int> messages{0};
  std::atomic<size_t> bytes{0};
  std::vector<std::thread> fs;
  for (int i = 0; i < feeds; i++) {
    fs.emplace_back(feedClient, port, std::ref(stop), std::ref(messages), std::ref(bytes));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // feeds are sending
  // Subtracting this count keeps messages from the warm-up out of the rate.
  int before = messages.load();
  Figures busy = measure(port, clients, seconds);
  int during = messages.load() - before;
  // Set before joining, because the readers otherwise loop for as long as their connection lasts.
  stop = true;
  for (auto& t : fs) t.join();

  std::printf("GET /api/health, %d keep-alive clients, %d s each run\n", clients, seconds);
  std::printf("%-34s %9s %9s %9s %9s %7s\n", "", "req/s", "p50 ms", "p99 ms", "max ms", "errors");
  std::printf("%-34s %9.0f %9.2f %9.2f %9.2f %7d\n", "no live feed", quiet.rps, quiet.p50,
              quiet.p99, quiet.max, quiet.errors);
  std::string label = std::to_string(feeds) + " live feeds (1,000 ports)";
  std::printf("%-34s %9.0f %9.2f %9.2f %9.2f %7d\n", label.c_str(), busy.rps, busy.p50, busy.p99,
              busy.max, busy.errors);
  // With 20 feeds over 10 s, 200 messages print as 1.0 per feed per second. The average size uses
  // the totals since the feeds opened, warm-up included, and both quotients fall back to 0 when
  // there is nothing to divide by.
  std::printf("feed messages during the run: %d (%.1f per feed per second), %.0f bytes each\n",
              during, feeds ? static_cast<double>(during) / feeds / seconds : 0.0,
              messages ? static_cast<double>(bytes.load()) / messages.load() : 0.0);
  (*srv)->Shutdown(std::chrono::milliseconds(500));
  std::filesystem::remove_all(tmpl);
  return 0;
}
