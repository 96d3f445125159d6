/*
 * Turns command-line arguments and environment variables into a checked Config and puts the data
 * directory and secrets behind it on disk. ParseCommandLine fills Options with raw text; Load then
 * checks the values, fills gaps with defaults, creates the directories and reads or generates the
 * secret files inside them. The directories must exist before the secrets, so Load's order
 * matters. The helpers report failure through core::Result, except that portOf answers 0 and the
 * binary look-up falls back to another path. The finished Config later derives from its addresses
 * the ports that proxies must not use.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/flags.h"
#include "common/log.h"
#include "common/net.h"
#include "common/text.h"

namespace config {
namespace fs = std::filesystem;

namespace {

// Used when the environment variable is unset or empty. ReservedProxyPorts repeats the port
// numbers of this address and the next as literals, so a changed default has to be changed there
// too.
constexpr const char* kMihomoController = "127.0.0.1:9090";
constexpr const char* kMihomoSocksAddr = "127.0.0.1:7890";
constexpr const char* kMihomoVersion = "1.19.3";
constexpr int64_t kBandwidthRetentionDays = 7;

core::Error errnoError(int e) { return core::Error(std::strerror(e)); }

// mkdir -p with the given mode for every directory it creates; like Go's
// os.MkdirAll the mode of an existing directory is left alone.
core::Result<void> mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as one. Returning here is what
  // keeps the chmod below away from directories that already existed.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Fail(core::Errorf("mkdir {}: not a directory", path));
  }
  auto parent = fs::path(path).parent_path();
  // The recursion ends at an existing ancestor, at a relative name without a parent ("data" has an
  // empty one) or at the root, which is its own parent.
  if (!parent.empty() && parent != fs::path(path)) {
    if (auto r = mkdirAll(parent.string(), mode); !r) return r;
  }
  // EEXIST is accepted because another process may create the directory between the stat above and
  // this call.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return core::Fail(core::Errorf("mkdir {}: {}", path, std::strerror(errno)));
  }
  chmod(path.c_str(), mode);  // the umask must not widen or narrow 0700
  return {};
}

std::string executableDir() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so one byte of the buffer is held back for it. On failure
  // the empty result makes resolveMihomoBinaryIn skip the look-up beside the program.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return fs::path(buf).parent_path().string();
}

// Purely lexical apart from the working directory: "." and ".." are folded without resolving
// symbolic links. On failure the path comes back unchanged and *ok is false.
std::string absolutePath(const std::string& p, bool* ok) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  *ok = !ec;
  if (ec) return p;
  return abs.lexically_normal().string();
}

}  // namespace

// True for anything that is not a directory, with symbolic links followed; it does not check that
// the file can be read or executed.
bool fileExists(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

int portOf(const std::string& addr) {
  auto a = common::TrimSpace(addr);
  if (a.empty()) return 0;
  std::string_view port;
  // port is only a view and hp ends with the if statement, so this string keeps the text alive
  // until it is parsed.
  std::string holder;
  if (auto hp = common::SplitHostPort(a)) {
    holder = hp->port;
    port = holder;
  } else {
    port = a;
    if (port.starts_with(":")) port.remove_prefix(1);
  }
  port = common::TrimSpace(port);
  int v = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // from_chars stops at the first character that is not a digit, so the end pointer must be
  // compared as well: "80a" would otherwise pass as 80. A number too large for int is reported
  // through ec.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size()) return 0;
  if (v < 1 || v > 65535) return 0;
  return v;
}

// Tries the given option first, then a file named mihomo in exe_dir. A missing binary is no error
// here: the result may name a file that does not exist.
std::string resolveMihomoBinaryIn(const std::string& option, const std::string& exe_dir) {
  std::string opt(common::TrimSpace(option));
  std::string candidate;
  if (!exe_dir.empty()) candidate = (fs::path(exe_dir) / "mihomo").string();
  if (opt.empty()) {
    if (!candidate.empty() && fileExists(candidate)) return candidate;
    return "mihomo";
  }
  std::string path = opt;
  // Only an option with a separator is made absolute up front. A bare name stays as typed, so if
  // neither it nor the fallback is found it is returned unchanged; if it exists in the working
  // directory, the next step makes it absolute.
  if (opt.find('/') != std::string::npos || opt.find('\\') != std::string::npos) {
    bool ok;
    path = absolutePath(opt, &ok);
  }
  if (fileExists(path)) {
    bool ok;
    return absolutePath(path, &ok);
  }
  if (!candidate.empty() && fileExists(candidate)) {
    common::Logf("[config] -mihomo {} not found; falling back to {}", common::Quote(opt),
                 common::Quote(candidate));
    return candidate;
  }
  return path;
}

std::string resolveMihomoBinary(const std::string& option) {
  return resolveMihomoBinaryIn(option, executableDir());
}

// Returns 2n characters for n bytes, so n = 24 gives 48. A file that is missing, unreadable or too
// short is replaced by a new secret, which suits only secrets that can change between starts;
// loadOrGenKeyHex guards the one that cannot.
core::Result<std::string> loadOrGenHex(const std::string& path, size_t n) {
  std::string base = fs::path(path).filename().string();
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      std::string data = ss.str();
      // Taking just the first 2n characters drops a trailing newline. Whether they are hex digits
      // is not checked here.
      if (!in.bad() && data.size() >= 2 * n) return data.substr(0, 2 * n);
    }
  }
  auto hex = common::RandomHex(n);
  if (!hex) return core::Fail(core::Wrap(fmt::format("generate secret {}", base), hex.error()));
  // O_NOFOLLOW: a secret is never written through a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return core::Fail(core::Wrap(fmt::format("persist secret {}", base),
                                 core::Errorf("open {}: {}", path, std::strerror(errno))));
  }
  // The mode given to open applies only to a file it creates, so a file that was already there is
  // brought to 0600 here, before the secret is written.
  fchmod(fd, 0600);
  const char* p = hex->data();
  size_t left = hex->size();
  // write may take fewer bytes than asked or be interrupted by a signal, so the loop moves on by
  // what was taken until nothing is left.
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause of the failed write is saved first.
      int e = errno;
      ::close(fd);
      return core::Fail(core::Wrap(fmt::format("persist secret {}", base),
                                   core::Errorf("write {}: {}", path, std::strerror(e))));
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // Some file systems report a failed write only at close, so the secret is not handed out until
  // close succeeds.
  if (::close(fd) != 0) {
    return core::Fail(core::Wrap(fmt::format("persist secret {}", base), errnoError(errno)));
  }
  return *hex;
}

namespace {

// The at-rest key seals every stored password: a new one would make them all
// unreadable. So only a missing file is generated; one that is present but
// unreadable or too short stops the start and is left for the operator.
core::Result<std::string> loadOrGenKeyHex(const std::string& path, size_t n) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present and ends in the
  // error below instead of a new key.
  auto st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return loadOrGenHex(path, n);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  if (!in || in.bad()) {
    return core::Fail(core::Errorf(
        "invalid at-rest AES key: {} exists but cannot be read; it was left as it is", path));
  }
  std::string data = ss.str();
  // An empty file also ends here, reported as holding 0 characters. For the 32-byte key 64
  // characters are wanted.
  if (data.size() < 2 * n) {
    return core::Fail(core::Errorf(
        "invalid at-rest AES key: {} holds {} characters, want {}; it was left as it is", path,
        data.size(), 2 * n));
  }
  return data.substr(0, 2 * n);
}

}  // namespace

// The address in the environment variable `name`, or `fallback` when unset
// or empty. The core listens there, so the host must be an IP address.
core::Result<std::string> coreAddrFromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // Unset and empty both mean the default, but a value of white space alone is trimmed to nothing
  // and then refused below.
  if (v == nullptr || *v == '\0') return std::string(fallback);
  std::string addr(common::TrimSpace(v));
  auto hp = common::SplitHostPort(addr);
  int port = portOf(addr);
  // portOf alone would accept a bare "9090", so the split must succeed too, and ParseIP turns away
  // host names such as "localhost".
  if (!hp || !common::ParseIP(hp->host) || port <= 0 || port > 65535) {
    return core::Fail(core::Errorf("{}: want an IP address and port such as {}, got {}", name,
                                   fallback, common::Quote(v)));
  }
  return addr;
}

// Every option and environment check comes before the first directory is made, so a refused value
// leaves the disk untouched. A later failure can leave directories and secrets behind, which the
// next start picks up again.
core::Result<Config> Load(Options o) {
  Config c;
  auto controller = coreAddrFromEnv(kEnvMihomoController, kMihomoController);
  if (!controller) return core::Fail(controller.error());
  auto inbound = coreAddrFromEnv(kEnvMihomoInbound, kMihomoSocksAddr);
  if (!inbound) return core::Fail(inbound.error());
  c.MihomoController = *controller;
  c.MihomoSocksAddr = *inbound;
  c.MihomoVersion = kMihomoVersion;
  c.BandwidthRetentionDays = kBandwidthRetentionDays;

  c.DataDir = o.DataDir;
  c.PanelAddr = o.PanelAddr;
  c.ProxyBindHost = o.ProxyBindHost;
  c.ConnectHost = std::string(common::TrimSpace(o.ConnectHost));
  c.PanelAllowCIDR = std::string(common::TrimSpace(o.PanelAllowCIDR));
  c.TrustedProxyCIDR = std::string(common::TrimSpace(o.TrustedProxyCIDR));
  c.TLSCertFile = o.TLSCertFile;
  c.TLSKeyFile = o.TLSKeyFile;
  c.MihomoBinary = o.MihomoBinary;
  c.UseEdge = o.UseEdge;
  c.EdgeLoopbackExempt = o.EdgeLoopbackExempt;
  c.MetricsAddr = std::string(common::TrimSpace(o.MetricsAddr));
  // An empty option keeps the default from Config. One of white space alone becomes empty text and
  // is refused, and the message quotes the option as it was typed.
  if (!o.EgressGuard.empty()) c.EgressGuard = common::ToLower(common::TrimSpace(o.EgressGuard));
  if (c.EgressGuard != "auto" && c.EgressGuard != "off") {
    return core::Failf("-egress-guard: want \"auto\" or \"off\", got {}", common::Quote(o.EgressGuard));
  }
  if (!o.RuleGuardFallback.empty()) {
    c.RuleGuardFallback = common::ToLower(common::TrimSpace(o.RuleGuardFallback));
  }
  if (c.RuleGuardFallback != "resolving" && c.RuleGuardFallback != "none") {
    return core::Failf("-rule-guard-fallback: want \"resolving\" or \"none\", got {}",
                       common::Quote(o.RuleGuardFallback));
  }
  if (!o.CoreGid.empty()) {
    std::string_view t = common::TrimSpace(o.CoreGid);
    // 64 bits wide so that 4294967295 and above can be parsed and refused by range instead of
    // wrapping. Text such as "12x" fails because the end pointer stops before the x.
    int64_t v = -1;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // 0 is root's group; (gid_t)-1 means "unchanged" to the kernel.
    if (ec != std::errc() || ptr != t.data() + t.size() || v < 1 || v >= 4294967295LL) {
      return core::Failf("-core-gid: want a group id 1-4294967294, got {}", common::Quote(o.CoreGid));
    }
    c.CoreGid = v;
  }
  // Naming either file turns this off; it is on only when both are empty.
  c.AutoTLS = c.TLSCertFile.empty() && c.TLSKeyFile.empty();

  // The same defaults as in ParseCommandLine, needed for Options built without it and for flags
  // given an empty value.
  if (c.DataDir.empty()) c.DataDir = "./data";
  if (c.PanelAddr.empty()) c.PanelAddr = ":8443";
  if (c.ProxyBindHost.empty()) c.ProxyBindHost = "0.0.0.0";

  std::error_code ec;
  // Made absolute once, so that the paths derived from it stay valid if the working directory
  // changes.
  auto abs = fs::absolute(c.DataDir, ec);
  if (ec) return core::Fail(core::Wrap("resolve data dir", core::Error(ec.message())));
  c.DataDir = abs.lexically_normal().string();
  // lexically_normal keeps a trailing slash: "/srv/data/" becomes "/srv/data", while the size
  // check leaves "/" alone.
  if (c.DataDir.size() > 1 && c.DataDir.back() == '/') c.DataDir.pop_back();
  if (auto r = mkdirAll(c.DataDir, 0700); !r) {
    return core::Fail(core::Wrap("create data dir", r.error()));
  }

  c.DBPath = (fs::path(c.DataDir) / "quenlar.db").string();
  c.MihomoWorkDir = (fs::path(c.DataDir) / "mihomo").string();
  if (auto r = mkdirAll(c.MihomoWorkDir, 0700); !r) {
    return core::Fail(core::Wrap("create mihomo workdir", r.error()));
  }
  if (auto r = mkdirAll((fs::path(c.MihomoWorkDir) / "rules").string(), 0700); !r) {
    return core::Fail(core::Wrap("create mihomo workdir", r.error()));
  }

  c.MihomoBinary = resolveMihomoBinary(c.MihomoBinary);

  // This secret and the next stay as 48 hex characters in the Config, unlike the AES key, which is
  // decoded to raw bytes.
  auto ms = loadOrGenHex((fs::path(c.DataDir) / "mihomo-secret").string(), 24);
  if (!ms) return core::Fail(ms.error());
  c.MihomoSecret = *ms;
  auto es = loadOrGenHex((fs::path(c.DataDir) / "edge-secret").string(), 24);
  if (!es) return core::Fail(es.error());
  c.EdgeInternalSecret = *es;
  auto ak = loadOrGenKeyHex((fs::path(c.DataDir) / "aes-key").string(), 32);
  if (!ak) return core::Fail(ak.error());
  auto key = common::HexDecode(*ak);
  // loadOrGenKeyHex checks only the length, so a key file with 64 characters that are not all hex
  // digits is refused here, and the file is not changed.
  if (!key || key->size() != 32) return core::Fail(core::Error("invalid at-rest AES key"));
  c.AESKey = *key;
  return c;
}

namespace {

// Each reserved use: the label people read and the name clients key on.
struct ReservedUse {
  std::string_view label, name;
};
// ReservedPortUse finds the name by comparing labels, so the labels must differ from one another.
constexpr ReservedUse kUseSSH{"SSH", "ssh"};
constexpr ReservedUse kUseController{"mihomo controller", "core_controller"};
constexpr ReservedUse kUseSharedInbound{"mihomo shared inbound", "core_inbound"};
constexpr ReservedUse kUseMetrics{"metrics", "metrics"};
constexpr ReservedUse kUsePanel{"admin panel", "panel"};

}  // namespace

// Later entries replace earlier ones on the same port, so a panel on port 22 is shown as "admin
// panel". Addresses without a usable port, such as an empty metrics address, add nothing.
std::map<int, std::string> Config::ReservedProxyPorts() const {
  std::map<int, std::string> m;
  m[22] = kUseSSH.label;
  m[9090] = kUseController.label;
  m[7890] = kUseSharedInbound.label;
  if (int p = portOf(MetricsAddr); p > 0) m[p] = kUseMetrics.label;
  if (int p = portOf(PanelAddr); p > 0) m[p] = kUsePanel.label;
  if (int p = portOf(MihomoController); p > 0) m[p] = kUseController.label;
  if (int p = portOf(MihomoSocksAddr); p > 0) m[p] = kUseSharedInbound.label;
  return m;
}

std::string_view ReservedPortUse(std::string_view label) {
  for (const auto& u : {kUseSSH, kUseController, kUseSharedInbound, kUseMetrics, kUsePanel}) {
    if (u.label == label) return u.name;
  }
  // The result here is the caller's own view, so it lives only as long as the text passed in; a
  // known name is a literal and lives for the whole process.
  return label;
}

// The flags write straight into res through pointers. Values are kept as text and not judged here,
// so a bad -egress-guard or -core-gid passes this step and is refused by Load.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, std::string& err) {
  ParseOutcome res;
  Options& o = res.cmd.options;
  Maintenance& m = res.cmd.maintenance;
  // The flag has the opposite sense of Options::UseEdge, so it is parsed into a local and inverted
  // once parsing has succeeded.
  bool native = false;
  common::FlagSet fs("quenlar");
  fs.String(&o.DataDir, "data", "./data", "data directory (db, secrets, TLS, mihomo workdir)");
  fs.String(&o.PanelAddr, "panel", ":8443", "admin panel / API listen address (TLS)");
  fs.String(&o.ProxyBindHost, "proxy-host", "0.0.0.0",
            "interface the per-port proxy listeners bind to");
  fs.String(&o.ConnectHost, "connect-host", "",
            "public/advertised host shown to proxy clients (e.g. VPS public IP, LAN IP, "
            "127.0.0.1); empty = derive from the admin browser Host header");
  fs.String(&o.PanelAllowCIDR, "panel-allow-cidr", "",
            "restrict panel/API access to these client IPs/CIDRs (comma-separated; loopback "
            "always allowed; empty = all)");
  fs.String(&o.TrustedProxyCIDR, "trusted-proxy", "",
            "front-proxy source IPs/CIDRs whose X-Forwarded-For is trusted (comma-separated; "
            "loopback always trusted)");
  fs.String(&o.TLSCertFile, "tls-cert", "", "TLS certificate file (auto self-signed if empty)");
  fs.String(&o.TLSKeyFile, "tls-key", "", "TLS key file (auto self-signed if empty)");
  fs.String(&o.MihomoBinary, "mihomo", "",
            "path to the pinned mihomo binary (default: a file named mihomo beside this program, "
            "else ./mihomo in the working directory; PATH is not searched)");
  fs.String(&o.LogLevel, "log-level", "",
            "\"info\" logs listeners, reloads, logins and core restarts; \"warn\" only "
            "problems (default: $QUENLAR_LOG_LEVEL, else info)");
  fs.String(&o.MetricsAddr, "metrics", "",
            "serve Prometheus metrics (GET /metrics, plain HTTP) on this address, e.g. "
            "127.0.0.1:9464; empty = off. Scrapers need the token of -metrics-token-new, or "
            "an address on -panel-allow-cidr (loopback when that list is empty)");
  fs.Bool(&o.EdgeLoopbackExempt, "edge-loopback-exempt", false,
          "do not count loopback clients against the edge's limit of unfinished handshakes "
          "per client address (local load tests)");
  fs.String(&o.EgressGuard, "egress-guard", "auto",
            "keep the core from dialing the server itself with an nftables table (\"auto\": "
            "wherever nft and the permissions allow; \"off\")");
  fs.String(&o.RuleGuardFallback, "rule-guard-fallback", "resolving",
            "where that table cannot be had: \"resolving\" address rules (every destination "
            "name is looked up on this server) or \"none\"");
  fs.String(&o.CoreGid, "core-gid", "47101",
            "group id the core runs under while the egress guard is on (used by nothing else)");
  fs.Bool(&native, "native-inbound", false,
          "use the core's own (native) listeners behind the nftables firewall instead of the "
          "edge listeners (Option 1)");
  fs.Bool(&m.ResetPassword, "reset-password", false,
          "reset the admin password to a new random value, print it, and exit (server must be "
          "stopped)");
  fs.Bool(&m.WhitelistList, "whitelist-list", false,
          "print the proxy IP whitelist (id\\tcidr\\tnote lines) and exit");
  fs.String(&m.WhitelistAdd, "whitelist-add", "",
            "add an IP/CIDR to the proxy whitelist and exit (pair with -note for a label)");
  fs.String(&m.WhitelistRemove, "whitelist-remove", "",
            "remove an IP/CIDR (or entry id) from the proxy whitelist and exit");
  fs.String(&m.Note, "note", "", "note/label used with -whitelist-add");
  fs.String(&m.SetInboundMode, "set-inbound-mode", "",
            "persist the inbound mode (\"edge\" or \"native\") and exit — panel source-of-truth "
            "recovery when the panel is unreachable");

  fs.Bool(&m.MetricsTokenNew, "metrics-token-new", false,
          "make a new bearer token for the metrics endpoint, store it sealed, print it once "
          "and exit (a running service takes it at the next scrape)");

  switch (fs.Parse(args)) {
    case common::FlagSet::Outcome::kHelp:
      err += fs.Usage();
      // ok stays false for help as well, so a caller must look at exit_code to tell a request for
      // help (0) from a bad command line (2).
      res.exit_code = 0;
      return res;
    case common::FlagSet::Outcome::kError:
      err += fs.ErrorText() + "\n" + fs.Usage();
      res.exit_code = 2;
      return res;
    case common::FlagSet::Outcome::kOk:
      break;
  }
  o.UseEdge = !native;
  res.ok = true;
  return res;
}

}  // namespace config
