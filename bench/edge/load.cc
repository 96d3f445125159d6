// edge_load: bounded load generator for the edge benchmarks. Every mode has
// a fixed amount of work or a fixed duration, and prints one line of
// key=value figures.
//
//   edge_load throughput ADDRS TARGET STREAMS BYTES [opts]
//   edge_load rate       ADDRS TARGET CONCURRENCY SECONDS [opts]
//   edge_load hold       ADDRS TARGET CONNS ECHO_BYTES [opts]
//   edge_load verify     ADDRS TARGET STREAMS BYTES [opts]
// verify sends each stream BYTES of its own pseudo-random data to an echo
// target while reading the echo back, and compares every byte; it prints
// how many streams came back different (and where the first differed).
// ADDRS is host:port[,host:port...] used round robin; TARGET the CONNECT
// target host:port. opts: auth=user:pass  nopipe  pid=P (process whose CPU,
// RSS and descriptors are sampled)  threads=N  nosignal (hold: do not send P
// SIGUSR1 between the phases; for processes that do not expect it)
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Errors come back as the first tuple element instead of being thrown, so each mode can count a
// failure and carry on.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

namespace {

// Settings from the command line, shared read-only by all coroutines. An empty user means no
// authentication, and pid 0 means no process is sampled.
struct Cfg {
  std::vector<tcp::endpoint> addrs;
  std::string host;
  uint16_t port = 0;
  std::string user, pass;
  bool pipelined = true;
  bool signal_pid = true;
  int pid = 0;
  int threads = 1;
};

tcp::endpoint ParseEp(const std::string& s) {
  // Splits at the last colon, so "::1:1080" gives address ::1 and port 1080. The address must be
  // numeric; make_address throws on a name.
  auto c = s.rfind(':');
  return tcp::endpoint(asio::ip::make_address(s.substr(0, c)),
                       static_cast<uint16_t>(std::atoi(s.c_str() + c + 1)));
}

// With a user set, the method offer (3 bytes) and the user/password message are joined in one
// string, which Open sends whole or cuts after byte 3. The explicit length keeps the zero byte.
// User and password have one length byte each, so neither may exceed 255 bytes.
std::string Greeting(const Cfg& c) {
  if (c.user.empty()) return std::string("\x05\x01\x00", 3);
  std::string g("\x05\x01\x02", 3);
  g += '\x01';
  g += static_cast<char>(c.user.size());
  g += c.user;
  g += static_cast<char>(c.pass.size());
  g += c.pass;
  return g;
}

// The target goes out as a domain name (type 3) even when it is the text of an address, again with
// a one-byte length. The port is sent high byte first.
std::string Request(const Cfg& c) {
  std::string r("\x05\x01\x00\x03", 4);
  r += static_cast<char>(c.host.size());
  r += c.host;
  r += static_cast<char>(c.port >> 8);
  r += static_cast<char>(c.port & 0xFF);
  return r;
}

// Connects and negotiates a CONNECT; false on any failure.
awaitable<bool> Open(const Cfg& c, tcp::socket& s, size_t idx) {
  auto [ec] = co_await s.async_connect(c.addrs[idx % c.addrs.size()], kTok);
  if (ec) co_return false;
  s.set_option(tcp::no_delay(true));
  std::string g = Greeting(c), r = Request(c);
  // The replies are 2 bytes for the method, 2 for the authentication if used and 10 for the
  // CONNECT, so 12 or 14 in all. The 10 holds for a reply that carries an IPv4 address.
  size_t reply = 2 + (c.user.empty() ? 0 : 2) + 10;
  std::string in(reply, '\0');
  if (c.pipelined) {
    std::string all = g + r;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(all), kTok);
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(in), kTok);
    (void)wn, (void)rn;
    // The CONNECT reply fills the last 10 bytes and its code is the second of them, at reply - 9:
    // index 3 without authentication, 5 with it.
    co_return !wec && !rec && in[1] == (c.user.empty() ? 0 : 2) && in[reply - 9] == 0;
  }
  auto step = [&](std::string_view out, size_t n) -> awaitable<bool> {
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out.data(), out.size()), kTok);
    std::string got(n, '\0');
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(got), kTok);
    (void)wn, (void)rn;
    // Byte 1 is the result in all three replies, with 0 for success. The one other accepted value
    // is 2 in a two-byte reply, the server's choice of user/password.
    co_return !wec && !rec && got[1] == 0 ? true : (!wec && !rec && n == 2 && got[1] == 2);
  };
  if (!co_await step(std::string_view(g).substr(0, 3), 2)) co_return false;
  if (!c.user.empty() && !co_await step(std::string_view(g).substr(3), 2)) co_return false;
  co_return co_await step(r, 10);
}

// cpu_s is a running total, so callers subtract two samples; rss_kb and fds are the values at that
// moment.
struct ProcSample {
  double cpu_s = 0;
  long rss_kb = 0;
  int fds = 0;
};

ProcSample Sample(int pid) {
  ProcSample p;
  if (pid <= 0) return p;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may itself contain spaces or parentheses, so parsing starts
  // after the last one, at field 3.
  auto rp = line.rfind(')');
  std::istringstream is(line.substr(rp + 2));
  std::string f;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15; ++i) {
    is >> f;
    // Fields 14 and 15 are the user and system time in clock ticks; at 100 ticks a second, 250
    // ticks make 2.5 s.
    if (i == 14) ut = std::stoull(f);
    if (i == 15) st = std::stoull(f);
  }
  p.cpu_s = static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) p.rss_kb = std::atol(line.c_str() + 6);
  }
  // Each open descriptor is one entry in this directory. If it can't be opened, the count stays 0.
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) p.fds += e->d_name[0] != '.';
    closedir(d);
  }
  return p;
}

// Runs `n` coroutines from `make(i)` over the threads and waits for all.
template <class Make>
void RunAll(const Cfg& c, size_t n, Make make) {
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  for (int i = 0; i < c.threads; ++i) ctxs.push_back(std::make_unique<asio::io_context>(1));
  // The coroutines are only queued here and start once the threads run. make may be a lambda whose
  // captures they use, so it has to live until the joins below, as this by-value parameter does.
  for (size_t i = 0; i < n; ++i) asio::co_spawn(*ctxs[i % ctxs.size()], make(i), asio::detached);
  std::vector<std::thread> ts;
  // run returns when its context has no work left, including coroutines spawned later by others,
  // so joining the threads waits for everything.
  for (auto& x : ctxs) ts.emplace_back([io = x.get()] { io->run(); });
  for (auto& t : ts) t.join();
}

// Pushes bytes one way over each stream and checks the count the target sends back, so the target
// must be a sink that answers as bench_core's does. The time includes connecting.
int Throughput(const Cfg& c, size_t streams, uint64_t bytes) {
  std::atomic<int> errors{0};
  auto before = Sample(c.pid);
  auto t0 = Clock::now();
  RunAll(c, streams, [&](size_t i) -> awaitable<void> {
    tcp::socket s(co_await asio::this_coro::executor);
    if (!co_await Open(c, s, i)) {
      ++errors;
      co_return;
    }
    // One read-only block serves all streams, so no time goes into making data.
    static const std::string chunk(256 * 1024, 'x');
    uint64_t left = bytes;
    while (left > 0) {
      // The last block is cut to fit: 600000 bytes go out as 262144, 262144 and 75712.
      size_t n = std::min<uint64_t>(left, chunk.size());
      auto [ec, w] = co_await asio::async_write(s, asio::buffer(chunk.data(), n), kTok);
      if (ec) {
        ++errors;
        co_return;
      }
      left -= w;
    }
    // The sink answers only at end of stream, so the sending side has to be closed before the
    // count is read.
    s.shutdown(tcp::socket::shutdown_send);
    unsigned char cnt[8];
    auto [ec, r] = co_await asio::async_read(s, asio::buffer(cnt), kTok);
    (void)r;
    uint64_t got = 0;
    // Rebuilds the big-endian count; a sink that saw fewer or more bytes than were sent makes this
    // stream an error.
    for (unsigned char b : cnt) got = got << 8 | b;
    if (ec || got != bytes) ++errors;
  });
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  auto after = Sample(c.pid);
  double mb = static_cast<double>(streams * bytes) / 1e6;
  // gbps is in gigabytes per second: 2000 MB in 4 s prints 0.500. The CPU figure is 0 when no pid
  // was given.
  std::printf("gbps=%.3f mb=%.0f secs=%.3f cpu_ms_per_mb=%.4f errors=%d\n", mb / 1e3 / secs, mb,
              secs, (after.cpu_s - before.cpu_s) * 1e3 / mb, errors.load());
  return errors ? 1 : 0;
}

// Each of conc coroutines repeats connect, handshake, one echoed byte and close until the time is
// up. The target must echo.
int Rate(const Cfg& c, size_t conc, double seconds) {
  std::atomic<int> errors{0};
  // One list per coroutine, so the threads record without a lock; the lists are merged after
  // RunAll has joined them.
  std::vector<std::vector<uint32_t>> lat(conc);
  auto before = Sample(c.pid);
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(seconds));
  auto t0 = Clock::now();
  RunAll(c, conc, [&](size_t i) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The clock is checked between connections, so the last one may run past end; the rate is
    // therefore taken from the measured time. The cap on k bounds the work.
    for (size_t k = 0; Clock::now() < end && k < 10'000'000; ++k) {
      auto a = Clock::now();
      tcp::socket s(ex);
      // Adding k moves each worker on to the next address with every connection.
      bool ok = co_await Open(c, s, i + k);
      if (ok) {
        char b = 'q';
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(&b, 1), kTok);
        auto [rec, rn] = co_await asio::async_read(s, asio::buffer(&b, 1), kTok);
        (void)wn, (void)rn;
        ok = !wec && !rec && b == 'q';
      }
      if (!ok) ++errors;
      // Covers the whole round from connect to echoed byte, and failed attempts are recorded as
      // well.
      lat[i].push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - a).count()));
    }
  });
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  auto after = Sample(c.pid);
  std::vector<uint32_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // The index is rounded down: with 200 samples p50 is element 99 and p99 element 197. An empty
  // list gives 0.
  auto pct = [&](double p) { return all.empty() ? 0u : all[static_cast<size_t>(p * (all.size() - 1))]; };
  // CPU of the sampled process per connection: unlike the rate, it hardly
  // moves when other work shares the machine.
  double cpu_us = all.empty() ? 0 : (after.cpu_s - before.cpu_s) * 1e6 / all.size();
  std::printf("cps=%.0f conns=%zu p50_us=%u p99_us=%u cpu_us_per_conn=%.1f errors=%d\n",
              all.size() / secs, all.size(), pct(0.5), pct(0.99), cpu_us, errors.load());
  return errors ? 1 : 0;
}

// Measures what idle connections cost the sampled process, then checks that they all still carry
// data. It runs on the calling thread alone, whatever threads= says, so socks needs no lock.
int Hold(const Cfg& c, size_t conns, size_t echo_bytes) {
  std::atomic<int> errors{0};
  std::atomic<size_t> established{0}, finished{0};
  std::atomic<int> open_errors{0};
  auto base = Sample(c.pid);
  ProcSample held;
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  // Phase 1: open every connection (at most 256 connects in flight), verify
  // it with one echoed byte, then keep it idle.
  std::vector<std::unique_ptr<tcp::socket>> socks(conns);
  asio::io_context io(1);
  auto opener = [&](size_t lane) -> awaitable<void> {
    // Lane 0 opens connections 0, 256, 512 and so on, one after another, which is what limits the
    // connects in flight to 256.
    for (size_t i = lane; i < conns; i += 256) {
      socks[i] = std::make_unique<tcp::socket>(io);
      bool ok = co_await Open(c, *socks[i], i);
      // A closed socket marks the failure, and phase 2 skips it.
      if (!ok) socks[i]->close();
      char b = 'k';
      if (ok) {
        auto [wec, wn] = co_await asio::async_write(*socks[i], asio::buffer(&b, 1), kTok);
        auto [rec, rn] = co_await asio::async_read(*socks[i], asio::buffer(&b, 1), kTok);
        (void)wn, (void)rn;
        ok = !wec && !rec && b == 'k';
      }
      if (!ok) ++open_errors;
      ++established;
    }
  };
  for (size_t lane = 0; lane < std::min<size_t>(256, conns); ++lane) {
    asio::co_spawn(io, opener(lane), asio::detached);
  }
  io.run();
  // Gives the sampled process a moment to finish its handshake work before its memory is read.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  held = Sample(c.pid);
  // Sent after the sample, so the work of answering it is not in the figures. SIGUSR1 ends a
  // process that neither handles nor blocks it, hence the nosignal option.
  if (c.pid > 0 && c.signal_pid) kill(c.pid, SIGUSR1);
  // Phase 2: every connection echoes `echo_bytes` at once; all must match.
  io.restart();
  auto t0 = Clock::now();
  for (size_t i = 0; i < conns; ++i) {
    // The lambda itself is passed, not the result of calling it, so co_spawn keeps the captured i
    // alive as long as the coroutine.
    asio::co_spawn(io, [&, i]() -> awaitable<void> {
      auto& s = *socks[i];
      if (!s.is_open()) co_return;
      std::string out(echo_bytes, '\0');
      // The pattern depends on the connection as well as the position, so bytes delivered to a
      // wrong neighbour show up. Byte 2 of connection 1 is 131 + 14 = 145; the pattern repeats
      // every 256 connections.
      for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<char>((i * 131 + k * 7) & 0xFF);
      std::string in(echo_bytes, '\0');
      // The echo comes back while we write; the socket buffers hold far more
      // than one connection's share, so writing first cannot deadlock.
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out), kTok);
      auto [rec, rn] = co_await asio::async_read(s, asio::buffer(in), kTok);
      (void)wn, (void)rn;
      if (wec || rec || in != out) ++errors;
      ++finished;
    }, asio::detached);
  }
  io.run();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  socks.clear();
  // The per-connection figures divide the growth since the first sample by the connections asked
  // for: 50000 kB more for 10000 connections prints 5120 bytes.
  std::printf(
      "conns=%zu rss_base_kb=%ld rss_held_kb=%ld rss_per_conn_b=%.0f fds_per_conn=%.2f "
      "echo_mb=%.1f echo_secs=%.2f finished=%zu open_errors=%d errors=%d\n",
      conns, base.rss_kb, held.rss_kb,
      conns ? (held.rss_kb - base.rss_kb) * 1024.0 / conns : 0.0,
      conns ? static_cast<double>(held.fds - base.fds) / conns : 0.0,
      conns * echo_bytes / 1e6, secs, finished.load(), open_errors.load(), errors.load());
  return errors || open_errors ? 1 : 0;
}

// Byte `pos` of stream `seed`'s data: splitmix64 of the 8-byte word it sits
// in, so any stretch can be made again from its offset alone.
struct StreamData {
  uint64_t seed;
  // No position reaches this index, since pos / 8 stays below 2^61, so the first call always
  // computes a word.
  uint64_t word_index = ~0ull;
  uint64_t word = 0;
  char At(uint64_t pos) {
    // Eight neighbouring positions share a word, so reading in order computes a new one only every
    // eighth byte.
    if (pos / 8 != word_index) {
      word_index = pos / 8;
      uint64_t z = seed * 0x9E3779B97F4A7C15ull + word_index + 1;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
    // The lowest byte comes first: position 10 is in word 1, byte 2, and so shifts by 16.
    return static_cast<char>(word >> (8 * (pos % 8)));
  }
};

int Verify(const Cfg& c, size_t streams, uint64_t bytes) {
  std::atomic<int> errors{0}, mismatched{0};
  // -1 means no difference so far. Each stream writes only its own slot, so the threads need no
  // lock.
  std::vector<int64_t> first_diff(streams, -1);
  auto t0 = Clock::now();
  RunAll(c, streams, [&](size_t i) -> awaitable<void> {
    // Reader and writer share ownership, because either of them may finish first.
    auto s = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
    if (!co_await Open(c, *s, i)) {
      ++errors;
      co_return;
    }
    // The writer runs beside the reader: the echo comes back while we send.
    asio::co_spawn(s->get_executor(), [&, s, i]() -> awaitable<void> {
      // Uses the same seed as the reader's generator, so both sides make the data separately and
      // need not share it.
      StreamData gen{i + 1};
      std::string chunk(256 * 1024, '\0');
      for (uint64_t off = 0; off < bytes;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(bytes - off, chunk.size()));
        for (size_t k = 0; k < n; ++k) chunk[k] = gen.At(off + k);
        auto [ec, w] = co_await asio::async_write(*s, asio::buffer(chunk.data(), n), kTok);
        if (ec) co_return;  // the reader sees the short stream
        off += w;
      }
      boost::system::error_code ec;
      // Lets the echo target see the end and close its side in turn, which ends the reader's loop.
      s->shutdown(tcp::socket::shutdown_send, ec);
    }, asio::detached);
    StreamData want{i + 1};
    std::string buf(256 * 1024, '\0');
    uint64_t got = 0;
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kTok);
      // Runs before ec is checked, so bytes that came with the end of stream are compared too.
      for (size_t k = 0; k < n; ++k) {
        // Only the first difference is kept. A byte at or past the expected end counts as one,
        // whatever its value.
        if (first_diff[i] < 0 && (got + k >= bytes || buf[k] != want.At(got + k))) {
          first_diff[i] = static_cast<int64_t>(got + k);
        }
      }
      got += n;
      if (ec) break;
    }
    // Covers an echo that matched but stopped short: 900 bytes back out of 1000 are reported as a
    // difference at 900.
    if (got != bytes && first_diff[i] < 0) first_diff[i] = static_cast<int64_t>(got);
    if (first_diff[i] >= 0) ++mismatched;
  });
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::string where;
  for (size_t i = 0; i < streams; ++i) {
    // Stream 3 differing at byte 900 is listed as " stream3@900".
    if (first_diff[i] >= 0) where += " stream" + std::to_string(i) + "@" + std::to_string(first_diff[i]);
  }
  std::printf("streams=%zu mb=%.0f secs=%.3f mismatched=%d errors=%d%s\n", streams,
              static_cast<double>(streams * bytes) / 1e6, secs, mismatched.load(), errors.load(),
              where.c_str());
  return errors || mismatched ? 1 : 0;
}

}  // namespace

// Exits with 0 when a run had no errors, 1 when it had some and 2 on wrong usage.
int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: see the header of load.cc\n");
    return 2;
  }
  rlimit rl{200000, 200000};
  setrlimit(RLIMIT_NOFILE, &rl);
  Cfg c;
  std::string mode = argv[1];
  std::stringstream addrs(argv[2]);
  for (std::string a; std::getline(addrs, a, ',');) c.addrs.push_back(ParseEp(a));
  std::string target = argv[3];
  c.host = target.substr(0, target.rfind(':'));
  c.port = static_cast<uint16_t>(std::atoi(target.c_str() + target.rfind(':') + 1));
  // Options start after the five required arguments, and one that is not recognised is ignored.
  for (int i = 6; i < argc; ++i) {
    std::string o = argv[i];
    if (o.rfind("auth=", 0) == 0) {
      // Splits at the first colon, so a password may contain colons but a user name may not:
      // "auth=ab:x:y" gives "ab" and "x:y".
      auto colon = o.find(':');
      c.user = o.substr(5, colon - 5);
      c.pass = o.substr(colon + 1);
    } else if (o == "nopipe") {
      c.pipelined = false;
    } else if (o == "nosignal") {
      c.signal_pid = false;
    } else if (o.rfind("pid=", 0) == 0) {
      c.pid = std::atoi(o.c_str() + 4);
    } else if (o.rfind("threads=", 0) == 0) {
      c.threads = std::atoi(o.c_str() + 8);
    }
  }
  // throughput and verify read their byte count as 64 bits, so a stream may exceed 4 GB; hold's
  // echo size has to fit an int.
  if (mode == "throughput") return Throughput(c, std::atoi(argv[4]), std::strtoull(argv[5], nullptr, 10));
  if (mode == "rate") return Rate(c, std::atoi(argv[4]), std::atof(argv[5]));
  if (mode == "hold") return Hold(c, std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "verify") return Verify(c, std::atoi(argv[4]), std::strtoull(argv[5], nullptr, 10));
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
