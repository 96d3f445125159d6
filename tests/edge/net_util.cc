/*
 * Gives tests both ends of a proxied connection over plain blocking sockets. Conn plays the
 * client, while FakeCore accepts on loopback and hands each connection to a handler on its own
 * thread. RecordingCore supplies a handler that answers a SOCKS5 login and CONNECT, stores the raw
 * bytes under its mutex and then passes the descriptor on. Reads end at a timeout instead of
 * hanging, so short data means a close, an error or a timeout. A test that needs a private network
 * namespace must enter it before starting its threads.
 */
#include "net_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

#include "edge/inbound.h"

namespace edge_test {

int CountFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    // Skips "." and "..". With descriptors 0, 1 and 2 open, four entries are counted, including
    // the one opendir holds, and 3 is returned.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory itself
}

Conn::Conn(int port, const std::string& source_ip, int timeout_ms) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Set before connect because on Linux the send timeout bounds connect as well. 1500 ms becomes 1
  // s and 500000 us.
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!source_ip.empty()) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, source_ip.c_str(), &s.sin_addr);
    // The port is left at 0, so the kernel picks one. An address that isn't local fails here, and
    // ok() then returns false.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Conn::~Conn() {
  if (fd_ >= 0) close(fd_);
}

bool Conn::Send(std::string_view data) { return WriteAll(fd_, data); }

std::string Conn::Recv(size_t n) {
  std::string out;
  while (out.size() < n) {
    char buf[65536];
    // The cap leaves later bytes in the socket for the next call. The timeout applies to each
    // recv, so data that trickles in can take longer in total.
    ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string Conn::RecvAll() {
  std::string out;
  for (;;) {
    char buf[65536];
    ssize_t r = recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Consumes a byte and returns false if data is still pending, so read the expected data first. A
// timeout also gives false, which tells it apart from the end of stream that RecvAll can't
// distinguish.
bool Conn::PeerClosed() {
  char c;
  ssize_t r = recv(fd_, &c, 1, 0);
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

void Conn::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

void Conn::Reset() {
  // Linger on with zero seconds makes close drop unsent data and send RST instead of FIN.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd_);
  fd_ = -1;
}

std::string Hex(std::string_view s) {
  std::string out;
  char b[4];
  // Unsigned, so that 0xff prints as "ff" and isn't sign-extended to a longer number.
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02x ", c);
    out += b;
  }
  return out;
}

FakeCore::FakeCore(Handler h) : handler_(std::move(h)) {
  lfd_ = test_support::ListenLoopback(512, port_);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      // Wakes at least every 50 ms to look at stop_, since nothing else interrupts the wait.
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, fd] {
        handler_(fd);
        close(fd);
      });
    }
  });
}

// The acceptor is joined first so that no worker can be added while the list is being joined.
// Blocks until every handler has returned.
FakeCore::~FakeCore() {
  stop_ = true;
  acceptor_.join();
  close(lfd_);
  std::lock_guard lk(mu_);
  for (auto& t : workers_) t.join();
}

std::string ReadN(int fd, size_t n, int timeout_ms) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) break;
    char buf[4096];
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t w = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    s.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

void Echo(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    char buf[65536];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    if (!WriteAll(fd, {buf, static_cast<size_t>(r)})) break;
  }
  shutdown(fd, SHUT_WR);
}

// The handler captures this, so the RecordingCore must outlive the FakeCore that runs it.
FakeCore::Handler RecordingCore::Handler() {
  return [this](int fd) {
    // Assumes a greeting with exactly one method: three greeting bytes, the login version and the
    // user name length. No answer is sent until the login is in, so the client must send both
    // without waiting.
    std::string g = ReadN(fd, 5);
    if (g.size() < 5) return;
    g += ReadN(fd, static_cast<unsigned char>(g[4]) + 1);
    if (g.size() < 6) return;
    g += ReadN(fd, static_cast<unsigned char>(g.back()));
    WriteAll(fd, std::string("\x05\x02\x01\x00", 4));
    std::string r = ReadN(fd, 5);
    if (r.size() < 5) return;
    // Assumes a domain target, where byte 4 is the name length and two port bytes follow: "h"
    // gives 5 + 1 + 2 = 8 bytes.
    r += ReadN(fd, static_cast<unsigned char>(r[4]) + 2);
    {
      // Recorded before the reply, so a client that has seen the reply can rely on the entry. The
      // lock ends before the callbacks run, which may last as long as the connection.
      std::lock_guard lk(mu);
      greetings.push_back(g);
      requests.push_back(r);
    }
    WriteAll(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10) + extra_reply);
    if (after_request) {
      after_request(fd, r);
    } else if (after) {
      after(fd);
    }
  };
}

// Only the calling thread moves, and the shell started below inherits its namespace. If a command
// fails, the result is false but the thread stays in the new namespace.
bool EnterPrivateNetns(const std::vector<std::string>& extra_ips) {
  if (unshare(CLONE_NEWNET) != 0) return false;
  std::string cmd = "ip link set lo up";
  for (const auto& ip : extra_ips) cmd += " && ip addr add " + ip + "/32 dev lo";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace edge_test

namespace edge_test {
namespace {

// Edge programs are registered once per backend (QUENLAR_EDGE_IO). Where
// the kernel refuses this process an io_uring ring, the io_uring run skips
// and says why, rather than passing on the epoll fallback unnoticed.
class IoBackendEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    const char* io = std::getenv("QUENLAR_EDGE_IO");
    if (io == nullptr || std::string_view(io) != "uring") return;
    if (std::string why = edge::UringUnavailable(); !why.empty()) {
      GTEST_SKIP() << "io_uring unavailable: " << why;
    }
  }
};

// Registered during static initialization, before the tests run; googletest owns and deletes the
// object.
[[maybe_unused]] testing::Environment* const kIoBackendEnv =
    testing::AddGlobalTestEnvironment(new IoBackendEnvironment);

}  // namespace
}  // namespace edge_test
