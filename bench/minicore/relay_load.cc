// Load tool for minicore: relay throughput in both directions against a
// direct loopback baseline, then N concurrent connections held open through
// the core, with the time to fetch /connections while they are open.
//   minicore_load [--mib 1024] [--conns 10000]
// Everything runs on loopback; every loop is bounded by the arguments.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// POSIX leaves this declaration to the program; posix_spawn below gets it so that the core
// inherits the environment.
extern char** environ;

namespace {

double Secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Binding to port 0 lets the kernel choose. The acceptor closes on return, which frees the number
// for the core to bind.
uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Sink: 'U' reads to the end and answers the byte count; 'D'+8 bytes sends
// that many bytes; 'E' echoes.
awaitable<void> SinkConn(tcp::socket s) {
  // A peer that closes makes the echo loop's read throw; that is its normal way out, so the
  // exception is dropped and the socket closes with the coroutine.
  try {
    char mode;
    co_await asio::async_read(s, asio::buffer(&mode, 1), use_awaitable);
    // Held for the life of the connection: 10,000 echo connections allocate about 2.6 GB of these
    // in the sink process.
    std::vector<char> buf(256 * 1024);
    if (mode == 'U') {
      uint64_t total = 0;
      boost::system::error_code ec;
      for (;;) {
        // End of stream arrives in ec and does not throw, so the count can still be sent back. The
        // client has shut down only its sending side.
        size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
        total += n;
        if (ec) break;
      }
      // Raw bytes in host order, which works because both ends run from this one binary on one
      // machine.
      co_await asio::async_write(s, asio::buffer(&total, 8), use_awaitable);
    } else if (mode == 'D') {
      uint64_t want;
      co_await asio::async_read(s, asio::buffer(&want, 8), use_awaitable);
      while (want > 0) {
        // The last block may be short: 600 KiB goes out as 256, 256 and 88 KiB.
        size_t n = std::min<uint64_t>(want, buf.size());
        co_await asio::async_write(s, asio::buffer(buf.data(), n), use_awaitable);
        want -= n;
      }
      // Gives Download the end of stream that it reads up to.
      s.shutdown(tcp::socket::shutdown_send);
    } else {
      for (;;) {
        size_t n = co_await s.async_read_some(asio::buffer(buf), use_awaitable);
        co_await asio::async_write(s, asio::buffer(buf.data(), n), use_awaitable);
      }
    }
  } catch (const std::exception&) {
  }
}

// The acceptor is held by reference and must outlive this coroutine. Each connection gets a
// coroutine of its own, so a held echo connection does not delay the next accept.
awaitable<void> SinkLoop(tcp::acceptor& a) {
  for (;;) {
    tcp::socket s = co_await a.async_accept(use_awaitable);
    asio::co_spawn(a.get_executor(), SinkConn(std::move(s)), asio::detached);
  }
}

// Returns a socket whose next byte reaches the sink, either directly or after a SOCKS5 handshake
// with the core. sink_port matters only when via_core is set.
awaitable<tcp::socket> Dial(uint16_t port, bool via_core, uint16_t sink_port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
  s.set_option(tcp::no_delay(true));
  if (via_core) {
    unsigned char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(sink_port >> 8),
                           static_cast<unsigned char>(sink_port & 0xff)};
    co_await asio::async_write(s, asio::buffer(req), use_awaitable);
    // Two bytes of method reply plus ten of connect reply with an IPv4 address. rep[1] is the
    // chosen method and rep[3] the connect result; both must be 0.
    unsigned char rep[12];
    co_await asio::async_read(s, asio::buffer(rep), use_awaitable);
    if (rep[1] != 0 || rep[3] != 0) throw std::runtime_error("socks5 refused");
  }
  co_return s;
}

// Returns MB/s, in units of 1e6 bytes. The clock stops only when the sink's count has come back,
// so bytes still waiting in socket buffers do not pass as delivered.
awaitable<double> Upload(uint16_t port, bool via_core, uint16_t sink_port, uint64_t bytes) {
  tcp::socket s = co_await Dial(port, via_core, sink_port);
  std::vector<char> buf(256 * 1024, 'x');
  auto t0 = Clock::now();
  // The sink takes this byte as the mode before it starts counting, so it is not part of the total
  // compared below.
  co_await asio::async_write(s, asio::buffer("U", 1), use_awaitable);
  for (uint64_t left = bytes; left > 0;) {
    size_t n = std::min<uint64_t>(left, buf.size());
    co_await asio::async_write(s, asio::buffer(buf.data(), n), use_awaitable);
    left -= n;
  }
  // Half-close: the sink sees the end of the data, while this side can still read the count.
  s.shutdown(tcp::socket::shutdown_send);
  uint64_t got = 0;
  co_await asio::async_read(s, asio::buffer(&got, 8), use_awaitable);
  double secs = Secs(t0);
  if (got != bytes) throw std::runtime_error("upload lost bytes");
  // 1024 MiB is 1,073,741,824 bytes; in 2 seconds that makes about 537 MB/s.
  co_return bytes / secs / 1e6;
}

awaitable<double> Download(uint16_t port, bool via_core, uint16_t sink_port, uint64_t bytes) {
  tcp::socket s = co_await Dial(port, via_core, sink_port);
  std::vector<char> buf(256 * 1024);
  auto t0 = Clock::now();
  // One mode byte and eight length bytes, matching the two reads the sink makes.
  char req[9] = {'D'};
  std::memcpy(req + 1, &bytes, 8);
  co_await asio::async_write(s, asio::buffer(req), use_awaitable);
  uint64_t got = 0;
  boost::system::error_code ec;
  for (;;) {
    size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    got += n;
    // Any error ends the loop, a normal end of stream included; the comparison below is what tells
    // a broken transfer from a complete one.
    if (ec) break;
  }
  double secs = Secs(t0);
  if (got != bytes) throw std::runtime_error("download lost bytes");
  co_return bytes / secs / 1e6;
}

// Returns the raw response, status line and headers included. It depends on "Connection: close",
// because the read below goes on until the server closes.
awaitable<std::string> HttpGet(uint16_t port, const std::string& path, const std::string& secret) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + secret +
                    "\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(req), use_awaitable);
  std::string out;
  // Reserving 8 MiB up front keeps string regrowth out of the measured time for answers up to that
  // size.
  out.reserve(8 << 20);
  boost::system::error_code ec;
  auto t0 = Clock::now();
  char first;
  // Read on its own so that the wait before the answer starts can be told apart from the transfer.
  co_await asio::async_read(s, asio::buffer(&first, 1), use_awaitable);
  double ttfb = Secs(t0);
  out.push_back(first);
  co_await asio::async_read(s, asio::dynamic_buffer(out), asio::redirect_error(use_awaitable, ec));
  std::printf("  (first byte after %.1f ms)\n", ttfb * 1000);
  co_return out;
}

size_t Count(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
  return n;
}

// Keeps the blanks that follow the colon, which is why the caller's format has no space before %s.
// Gives "?" when the file or the line is absent.
std::string RSS(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return line.substr(6);
  }
  return "?";
}

struct Args {
  uint64_t mib = 1024;
  int conns = 10000;
};

// Parameters are taken by value because the coroutine runs after the call that created it has
// returned.
awaitable<void> Main(Args a, uint16_t sink_port, uint16_t core_port, uint16_t ctl_port, pid_t core_pid,
                     std::string secret) {
  uint64_t bytes = a.mib << 20;
  // The four transfers run one after another so that they do not compete; each direct run is the
  // baseline for the relayed run in the same direction.
  double base_up = co_await Upload(sink_port, false, sink_port, bytes);
  double core_up = co_await Upload(core_port, true, sink_port, bytes);
  double base_down = co_await Download(sink_port, false, sink_port, bytes);
  double core_down = co_await Download(core_port, true, sink_port, bytes);
  std::printf("relay %llu MiB upload:   direct %.0f MB/s, via minicore %.0f MB/s (ratio %.2f)\n",
              static_cast<unsigned long long>(a.mib), base_up, core_up, core_up / base_up);
  std::printf("relay %llu MiB download: direct %.0f MB/s, via minicore %.0f MB/s (ratio %.2f)\n",
              static_cast<unsigned long long>(a.mib), base_down, core_down, core_down / base_down);

  auto ex = co_await asio::this_coro::executor;
  // One slot per connection, sized in advance. Each task writes only slot i, so the two threads
  // need no lock; a failed connection leaves its slot null.
  std::vector<std::unique_ptr<tcp::socket>> socks(a.conns);
  // Atomic because the io_context is run by two threads.
  std::atomic<int> inflight{0}, done{0}, failed{0};
  auto t0 = Clock::now();
  asio::steady_timer tick(ex);
  for (int i = 0; i < a.conns; ++i) {
    // At most 256 handshakes are in progress at once. The count is raised before the spawn, so
    // this check also sees tasks that have not started yet.
    while (inflight >= 256) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(use_awaitable);
    }
    ++inflight;
    asio::co_spawn(
        ex,
        [&, i]() -> awaitable<void> {
          try {
            tcp::socket s = co_await Dial(core_port, true, sink_port);
            // 'E' selects echo. Getting "ping" back proves the whole path to the sink, not just
            // that the core accepted the connection.
            co_await asio::async_write(s, asio::buffer("Eping", 5), use_awaitable);
            char back[4];
            co_await asio::async_read(s, asio::buffer(back), use_awaitable);
            socks[i] = std::make_unique<tcp::socket>(std::move(s));
            ++done;
          } catch (const std::exception&) {
            ++failed;
          }
          // Reached on success and on failure; a path that skipped it would leave the waiting loop
          // below running forever.
          --inflight;
        },
        asio::detached);
  }
  // The tasks hold references to locals of this coroutine, so it must not go on to its end before
  // the last one finishes.
  while (inflight > 0) {
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(use_awaitable);
  }
  double open_secs = Secs(t0);
  std::printf("connections: %d open and echoing through minicore in %.2f s (%d failed), minicore RSS%s\n",
              done.load(), open_secs, failed.load(), RSS(core_pid).c_str());
  for (int round = 0; round < 3; ++round) {
    auto t1 = Clock::now();
    std::string snap = co_await HttpGet(ctl_port, "/connections", secret);
    std::printf("GET /connections with %zu entries: %.1f ms, %zu bytes\n", Count(snap, "\"id\":"),
                Secs(t1) * 1000, snap.size());
  }
  // The sockets stay open up to here so that the fetches above list live connections.
  socks.clear();
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--mib") a.mib = std::stoull(argv[i + 1]);
    else if (k == "--conns") a.conns = std::stoi(argv[i + 1]);
  }
  // Both ends of every relayed connection live in this process and in the
  // core: raise the limit (root may raise the hard limit too).
  rlimit rl{200000, 200000};
  // Done before the fork and the spawn, since both child processes inherit the limit. Without the
  // right to raise the hard limit, the soft limit goes up to the existing hard one.
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  signal(SIGPIPE, SIG_IGN);

  // The sink runs in a child process: with both ends of every connection
  // here, the client side alone would need twice the descriptors.
  uint16_t sink_port = 0;
  pid_t sink_pid;
  {
    int pfd[2];
    if (pipe(pfd) != 0) return 1;
    // Forked before this process creates an io_context or a second thread, so the child starts
    // with neither.
    sink_pid = fork();
    if (sink_pid == 0) {
      asio::io_context sio;
      tcp::acceptor sink(sio, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      // The acceptor is already listening; this second call asks for a longer queue, for the
      // bursts of new connections.
      sink.listen(4096);
      uint16_t p = sink.local_endpoint().port();
      (void)!write(pfd[1], &p, sizeof p);
      asio::co_spawn(sio, SinkLoop(sink), asio::detached);
      sio.run();
      // Leaves without running the exit handlers copied from the parent.
      _exit(0);
    }
    // Blocks until the child has sent its port, by which time the sink is already listening.
    if (read(pfd[0], &sink_port, sizeof sink_port) != sizeof sink_port) return 1;
    close(pfd[0]);
    close(pfd[1]);
  }
  asio::io_context ioc;
  uint16_t core_port = FreePort(), ctl_port = FreePort();

  std::string dir = std::filesystem::temp_directory_path() / ("minicore-load-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string secret = "load";
  // One listener, and one rule that sends everything straight out, so the run measures relaying
  // with the least rule matching. The secret must equal the token HttpGet sends.
  std::ofstream(dir + "/config.yaml") << "external-controller: 127.0.0.1:" << ctl_port << "\nsecret: " << secret
                                      << "\nlog-level: warning\nlisteners:\n  - {name: in, type: mixed, listen: "
                                         "127.0.0.1, port: "
                                      << core_port << "}\nrules:\n  - MATCH,DIRECT\n";
  std::string bin = std::string(QUENLAR_BIN_DIR) + "/minicore";
  std::string cfg = dir + "/config.yaml";
  // The pointers refer to bin, dir and cfg, which must stay unchanged until the spawn; argv ends
  // with a null pointer.
  std::vector<char*> args = {bin.data(), const_cast<char*>("-d"), dir.data(), const_cast<char*>("-f"),
                             cfg.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), nullptr, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", bin.c_str());
    return 1;
  }
  // Wait for the listener.
  for (int i = 0; i < 250; ++i) {
    boost::system::error_code ec;
    tcp::socket probe(ioc);
    probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), core_port), ec);
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  int rc = 0;
  asio::co_spawn(ioc, Main(a, sink_port, core_port, ctl_port, pid, secret), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "load run failed: %s\n", x.what());
        rc = 1;
      }
    }
    // Makes run() return in both threads, even when a failed run leaves work pending.
    ioc.stop();
  });
  std::thread second([&] { ioc.run(); });
  ioc.run();
  second.join();
  // The core is waited for before its directory is removed. The sink has no way to end by itself,
  // hence SIGKILL.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  kill(sink_pid, SIGKILL);
  waitpid(sink_pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return rc;
}
