#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/json_read.h"
#include "common/text.h"

namespace e2e {

Process::Process(std::vector<std::string> argv, const std::string& log_path,
                 std::vector<std::string> env) {
  // Built before fork: the child only calls async-signal-safe functions.
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (const auto& add : env) {
      if (kv.substr(0, kv.find('=') + 1) == std::string_view(add).substr(0, add.find('=') + 1)) {
        replaced = true;
      }
    }
    if (!replaced) env.emplace_back(kv);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Process::Signal(int sig) const {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

bool Process::Running() {
  if (reaped_) return false;
  int st;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return true;
}

int Process::Wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() > until) return -1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return -WTERMSIG(status_);
}

PeerEchoServer::PeerEchoServer(bool every_address, int port) {
  if (!every_address) {
    fd_ = test_support::ListenLoopback(64, port_);
  } else {
    fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0, on = 1;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 64) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin6_port);
    }
  }
  thread_ = std::thread([this] {
    while (!stop_) {
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      int c = accept(fd_, reinterpret_cast<sockaddr*>(&peer), &plen);
      if (c < 0) continue;
      if (stop_) {
        close(c);
        break;
      }
      // Read the request head, then answer with the peer address.
      std::string req;
      char buf[4096];
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      char ip[INET6_ADDRSTRLEN] = "";
      if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, ip, sizeof ip);
      } else {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, ip, sizeof ip);
      }
      std::string body = std::string("peer=") + ip;
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, resp.data(), resp.size());
      shutdown(c, SHUT_WR);
      while (read(c, buf, sizeof buf) > 0) {
      }
      close(c);
    }
  });
}

PeerEchoServer::~PeerEchoServer() {
  stop_ = true;
  // Wake the accept call with one last connection.
  PortOpen(port_);
  thread_.join();
  close(fd_);
}

std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string base = e.path().filename().string();
    if (base.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(e.path().string() + "/stat");
    auto close_paren = stat.rfind(')');
    auto open_paren = stat.find('(');
    if (close_paren == std::string::npos || open_paren == std::string::npos) continue;
    std::string comm = stat.substr(open_paren + 1, close_paren - open_paren - 1);
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && comm == name && state != "Z") out.push_back(std::stoi(base));
  }
  return out;
}

bool Alive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto p = stat.rfind(')');
  return p != std::string::npos && stat.size() > p + 2 && stat[p + 2] != 'Z';
}

std::vector<std::string> FreeCoreAddrEnv() {
  return {"QUENLAR_MIHOMO_CONTROLLER=127.0.0.1:" + std::to_string(FreePort()),
          "QUENLAR_MIHOMO_INBOUND=127.0.0.1:" + std::to_string(FreePort())};
}

std::string AllowLocalTargets(const std::string& db_path) {
  auto r = Run("/usr/bin/sqlite3 -cmd '.timeout 5000' " + Quote(db_path) +
               " \"INSERT OR REPLACE INTO settings(key, value) VALUES "
               "('local-access-config', '{\\\"enable\\\":true}')\"");
  return r.status == 0 ? "" : "sqlite3 failed: " + r.out;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string ThroughProxy(const std::string& proxy, const std::string& url) {
  return Run(kCurl + " -s --max-time 5 -x " + Quote(proxy) + " " + Quote(url)).out;
}

std::pair<std::string, int> Panel::Api(const std::string& method, const std::string& path,
                                       const std::string& body) const {
  // bcrypt at cost 12 on a loaded machine can outlast a short time limit.
  std::string cmd = kCurl + " -sk --max-time 20 -c " + Quote(jar()) + " -b " + Quote(jar()) +
                    " -X " + method + " -w '\\n%{http_code}' ";
  if (!body.empty()) {
    // Through a file: bodies (backups) can be larger than a command line.
    std::string file = dir_ + "/request-body";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    cmd += "-H 'Content-Type: application/json' --data-binary @" + Quote(file) + " ";
  }
  auto r = Run(cmd + Quote("https://127.0.0.1:" + std::to_string(port_) + path));
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {r.out, 0};
  return {r.out.substr(0, nl), std::atoi(r.out.substr(nl + 1).c_str())};
}

std::string Panel::CreateId(const std::string& path, const std::string& body) const {
  auto [resp, code] = Api("POST", path, body);
  EXPECT_TRUE(code == 200 || code == 201) << "POST " << path << " -> " << code << " " << resp;
  auto v = common::ParseJSON(resp);
  if (!v || !v->is_object() || !v->as_object().contains("id")) return "";
  const auto& id = v->as_object().at("id");
  return id.is_string() ? std::string(id.as_string()) : "";
}

std::string Panel::CreateUserPassPort(int port, const std::string& upstream,
                                      const std::string& profile) const {
  std::string body = R"({"portNumber":)" + std::to_string(port) + R"(,"upstreamId":")" + upstream + '"';
  if (!profile.empty()) body += R"(,"profileId":")" + profile + '"';
  body += R"(,"authMode":"userpass","username":"cli","password":"clipw","enabled":true})";
  return CreateId("/api/ports", body);
}

std::string Panel::Login(const std::string& data_dir) const {
  if (!Eventually([&] { return Api("GET", "/api/version").second == 200; },
                  std::chrono::seconds(20))) {
    return "the panel did not answer";
  }
  std::string pw(common::TrimSpace(ReadFile(data_dir + "/initial-admin-password.txt")));
  if (pw.empty()) return "no initial admin password";
  std::pair<std::string, int> login;
  Eventually([&] {
    login = Api("POST", "/api/login", R"({"username":"admin","password":")" + pw + R"("})");
    return login.second != 0;
  }, std::chrono::seconds(60));
  if (login.second != 200) return "login: " + std::to_string(login.second) + " " + login.first;
  return "";
}

std::string Panel::SessionCookie() const {
  std::istringstream lines(ReadFile(jar()));
  std::string line;
  while (std::getline(lines, line)) {
    auto f = common::Split(line, '\t');
    if (f.size() >= 7 && f[5] == "ql_session") return f[6];
  }
  return "";
}

}  // namespace e2e
