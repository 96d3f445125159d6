// edge_bench_core: a fast stand-in core for the edge benchmarks. It speaks
// just enough SOCKS5 (user/password or none, CONNECT; the whole handshake
// may arrive pipelined, and each answer goes out in its own write as the real
// core sends them) and then acts as a sink or an echo,
// chosen by the CONNECT port: 1 = sink (counts bytes, answers the 8-byte
// count at end of stream), anything else = echo. It also serves the same two
// behaviours as plain TCP ports, as destinations for microsocks.
//
//   edge_bench_core SOCKS_PORT SINK_PORT ECHO_PORT [THREADS]
#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// Makes each operation return its error code in a tuple instead of throwing, so an end of stream
// is handled as an ordinary value.
constexpr auto kTok = asio::as_tuple(use_awaitable);

awaitable<void> Sink(tcp::socket s) {
  // All sinks on a thread share this buffer, which works because the received bytes are counted
  // and never looked at.
  thread_local std::array<char, 256 * 1024> buf;
  uint64_t total = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTok);
    // Counted before ec is checked, so bytes that arrive together with an error are not lost.
    total += n;
    if (ec) break;
  }
  std::array<unsigned char, 8> out;
  // Big-endian: a total of 258 goes out as six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(total >> (56 - 8 * i));
  co_await asio::async_write(s, asio::buffer(out), kTok);
}

awaitable<void> Echo(tcp::socket s) {
  // Each echo needs a buffer of its own, since its bytes must survive while the write is suspended
  // and other connections run.
  auto buf = std::make_unique<std::array<char, 16 * 1024>>();
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(*buf), kTok);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf->data(), n), kTok);
      (void)wn;
      if (wec) co_return;
    }
    if (ec) break;
  }
  boost::system::error_code ec;
  // Ends the stream after the last echoed byte; the ec overload keeps a vanished peer from
  // throwing.
  s.shutdown(tcp::socket::shutdown_send, ec);
}

// Reads until `need(buf)` bytes are present; false on end of stream.
template <class Need>
awaitable<bool> Fill(tcp::socket& s, std::string& buf, Need need) {
  for (;;) {
    // The wanted size is worked out again after each read, because it can grow once a length byte
    // has arrived. Bytes beyond it stay in buf for the next stage, which is what makes pipelining
    // work.
    size_t want = need(buf);
    if (want == 0) co_return false;  // malformed
    if (buf.size() >= want) co_return true;
    char tmp[1024];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), kTok);
    if (ec) co_return false;
    buf.append(tmp, n);
  }
}

awaitable<void> Socks(tcp::socket s) {
  std::string b;
  // Goes through unsigned char so that lengths above 127 do not turn negative.
  auto u8 = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (!co_await Fill(s, b, [&](const std::string& x) { return x.size() < 2 ? 2 : 2 + size_t(u8(1)); })) co_return;
  bool userpass = false;
  // Method 2 (user/password) is chosen whenever the client offers it.
  for (size_t i = 0; i < u8(1); ++i) userpass = userpass || u8(2 + i) == 2;
  b.erase(0, 2 + u8(1));
  char choice[2] = {5, static_cast<char>(userpass ? 2 : 0)};
  co_await asio::async_write(s, asio::buffer(choice), kTok);
  if (userpass) {
    // Version, user length, user, password length, password. For "ab" and "xyz" the need grows
    // from 2 to 5 to 8 bytes.
    auto need = [&](const std::string& x) -> size_t {
      if (x.size() < 2) return 2;
      size_t ul = static_cast<unsigned char>(x[1]);
      if (x.size() < 3 + ul) return 3 + ul;
      return 3 + ul + static_cast<unsigned char>(x[2 + ul]);
    };
    if (!co_await Fill(s, b, need)) co_return;
    b.erase(0, need(b));
    // Any credentials are accepted. The length is explicit because the reply contains a zero byte.
    co_await asio::async_write(s, asio::buffer("\x01\x00", 2), kTok);
  }
  // Four header bytes, the address and two port bytes: 10 for IPv4, 22 for IPv6, 7 plus the length
  // for a name, so 18 for "example.com". Five bytes are awaited first because the fifth holds that
  // length; an unknown address type gives 0, which Fill refuses.
  auto need = [&](const std::string& x) -> size_t {
    if (x.size() < 5) return 5;
    switch (x[3]) {
      case 1: return 10;
      case 3: return 7 + static_cast<unsigned char>(x[4]);
      case 4: return 22;
      default: return 0;
    }
  };
  if (!co_await Fill(s, b, need)) co_return;
  size_t n = need(b);
  // The port is the last two bytes, high byte first (1 and 187 give 443). The address is skipped,
  // as nothing is dialled.
  int port = u8(n - 2) << 8 | u8(n - 1);
  co_await asio::async_write(s, asio::buffer("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10), kTok);
  if (port == 1) {
    co_await Sink(std::move(s));
  } else {
    co_await Echo(std::move(s));
  }
}

template <class Fn>
awaitable<void> Serve(tcp::acceptor& ln, std::vector<std::unique_ptr<asio::io_context>>& ctxs, Fn fn) {
  size_t next = 0;
  for (;;) {
    auto& ctx = *ctxs[next++ % ctxs.size()];
    // The new socket belongs to the chosen context, so connections are dealt out to the threads in
    // turn.
    auto [ec, s] = co_await ln.async_accept(ctx, kTok);
    if (ec) {
      // Running out of descriptors passes once connections close, so accepting goes on; any other
      // error ends this listener's loop.
      if (ec == asio::error::no_descriptors) continue;
      co_return;
    }
    tcp::socket sock(std::move(s));
    sock.set_option(tcp::no_delay(true));
    // Fetched before the call below, where the socket is moved away.
    auto ex = sock.get_executor();
    asio::co_spawn(ex, fn(std::move(sock)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SOCKS_PORT SINK_PORT ECHO_PORT [THREADS]\n", argv[0]);
    return 2;
  }
  rlimit rl{200000, 200000};
  setrlimit(RLIMIT_NOFILE, &rl);
  int threads = argc > 4 ? std::atoi(argv[4]) : 1;
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  // The hint 1 states that a single thread runs each context.
  for (int i = 0; i < threads; ++i) ctxs.push_back(std::make_unique<asio::io_context>(1));
  auto listen = [&](int port) {
    auto ln = std::make_unique<tcp::acceptor>(*ctxs[0]);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    ln->open(ep.protocol());
    ln->set_option(asio::socket_base::reuse_address(true));
    ln->bind(ep);
    ln->listen(4096);
    return ln;
  };
  auto socks = listen(std::atoi(argv[1]));
  auto sink = listen(std::atoi(argv[2]));
  auto echo = listen(std::atoi(argv[3]));
  asio::co_spawn(*ctxs[0], Serve(*socks, ctxs, Socks), asio::detached);
  asio::co_spawn(*ctxs[0], Serve(*sink, ctxs, Sink), asio::detached);
  asio::co_spawn(*ctxs[0], Serve(*echo, ctxs, Echo), asio::detached);
  std::vector<std::thread> ts;
  for (int i = 1; i < threads; ++i) {
    ts.emplace_back([c = ctxs[i].get()] {
      // Without the guard, run would return at once on a context that has no connection yet.
      auto g = asio::make_work_guard(*c);
      c->run();
    });
  }
  // Printed once all three listeners accept connections, and flushed so that a script reading a
  // pipe sees it in time.
  std::printf("ready\n");
  std::fflush(stdout);
  ctxs[0]->run();
  for (auto& t : ts) t.join();
}
