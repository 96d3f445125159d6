#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace mctest {

std::string MinicoreBin() { return std::string(QUENLAR_BIN_DIR) + "/minicore"; }

Proc::Proc(std::vector<std::string> argv, const std::string& log_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Proc& Proc::operator=(Proc&& o) noexcept {
  if (this != &o) {
    this->~Proc();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

Proc::~Proc() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

int Proc::Signal(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool Proc::Running() {
  if (pid_ <= 0) return false;
  int st = 0;
  return ::waitpid(pid_, &st, WNOHANG) == 0;
}

namespace {

int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
    throw std::runtime_error("listen failed");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Accepts until stopped (the listening fd is shut down by the destructor).
template <class Fn>
void AcceptLoop(int fd, std::atomic<bool>& stop, Fn handle) {
  while (!stop) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) {
      if (stop) return;
      continue;
    }
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    std::thread(handle, c, std::string(ip)).detach();
  }
}

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ReadN(int fd, std::string& out, size_t n, int timeout_ms) {
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) return false;
    out.append(buf, static_cast<size_t>(r));
  }
  return true;
}

bool WriteStr(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

}  // namespace

uint16_t FreePort() {
  uint16_t p = 0;
  int fd = ListenLoopback(&p);
  ::close(fd);
  return p;
}

bool WaitPort(uint16_t port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

RunResult RunCmd(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  RunResult r;
  if (rc != 0) {
    ::close(pipefd[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

RunResult Curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "10", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCmd(argv);
}

std::string TempDir() {
  char tmpl[] = "/tmp/minicore-test-XXXXXX";
  char* d = ::mkdtemp(tmpl);
  if (!d) throw std::runtime_error("mkdtemp failed");
  std::filesystem::create_directories(std::string(d) + "/rules");
  return d;
}

void WriteFile(const std::string& path, const std::string& text) {
  // Written beside and renamed, so a running core never reads half a file.
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::filesystem::rename(tmp, path);
}

TargetServer::TargetServer() {
  fd_ = ListenLoopback(&port_);
  th_ = std::thread([this] {
    AcceptLoop(fd_, stop_, [](int c, std::string ip) {
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string body = "peer=" + ip;
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      WriteStr(c, resp);
      ::shutdown(c, SHUT_WR);
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    });
  });
}

TargetServer::~TargetServer() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  th_.join();
  ::close(fd_);
}

EchoServer::EchoServer() {
  fd_ = ListenLoopback(&port_);
  th_ = std::thread([this] {
    AcceptLoop(fd_, stop_, [](int c, std::string) {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(c);
    });
  });
}

EchoServer::~EchoServer() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  th_.join();
  ::close(fd_);
}

int Socks5Connect(uint16_t proxy_port, const std::string& user, const std::string& pass,
                  const std::string& host, uint16_t port) {
  int fd = ConnectLoopback(proxy_port);
  if (fd < 0) return -1;
  std::string out;
  bool auth = !user.empty();
  WriteStr(fd, auth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3));
  if (!ReadN(fd, out, 2, 5000)) return ::close(fd), -1;
  if (out[1] == 2) {
    std::string up{'\x01', static_cast<char>(user.size())};
    up += user;
    up += static_cast<char>(pass.size());
    up += pass;
    WriteStr(fd, up);
    out.clear();
    if (!ReadN(fd, out, 2, 5000) || out[1] != 0) return ::close(fd), -1;
  }
  std::string req("\x05\x01\x00\x03", 4);
  req += static_cast<char>(host.size());
  req += host;
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  WriteStr(fd, req);
  out.clear();
  if (!ReadN(fd, out, 10, 5000) || out[1] != 0) return ::close(fd), -1;
  return fd;
}

bool EchoRoundTrip(int fd, const std::string& data) {
  if (!WriteStr(fd, data)) return false;
  std::string back;
  // Generous: a loaded CI machine may stall a relay; a closed connection still fails at once.
  return ReadN(fd, back, data.size(), 5000) && back == data;
}

bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char c;
      ssize_t n = ::recv(fd, &c, 1, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

Minicore::~Minicore() {
  proc = Proc();
  if (own_home) std::filesystem::remove_all(home);
}

bool Minicore::Start(const std::string& config_body, const std::vector<uint16_t>& ports) {
  if (home.empty()) {
    home = TempDir();
    own_home = true;
  }
  if (controller == 0) controller = FreePort();
  WriteFile(ConfigPath(), "external-controller: 127.0.0.1:" + std::to_string(controller) +
                              "\nsecret: " + secret + "\n" + config_body);
  proc = Proc({MinicoreBin(), "-d", home, "-f", ConfigPath()}, home + "/minicore.log");
  if (!WaitPort(controller)) return false;
  for (uint16_t p : ports) {
    if (!WaitPort(p)) return false;
  }
  return true;
}

RunResult Minicore::Call(const std::string& method, const std::string& path, const std::string& body) {
  std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + secret};
  if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
  args.push_back(Api() + path);
  return Curl(args);
}

}  // namespace mctest
