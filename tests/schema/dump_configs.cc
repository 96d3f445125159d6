// Writes the configurations the schema test checks: the worked example, an
// empty store, and a store holding every kind of record (edge and native
// mode), each as OUT/<name>/config.yaml plus OUT/<name>/rules/*.yaml.
// Also writes the text round-trip pair (see kTexts).
// Usage: dump_core_configs CONFIGS_OUT TEXTS_OUT
#include <filesystem>
#include <fstream>
#include <iostream>

#include "fakes/fake_store.h"
#include "mihomo/awkward_texts.h"
#include <fmt/format.h>

#include "common/text.h"
#include "mihomo/generator.h"
#include "mihomo/yaml.h"

namespace {

namespace fs = std::filesystem;
using fakes::FakeStore;

// The edge flag is the only thing that varies between calls, so full-edge and full-native are
// built from the same store with configurations that differ in that one field.
config::Config Cfg(bool edge) {
  config::Config c;
  c.EdgeInternalSecret = "edge-secret-0123";
  c.MihomoSocksAddr = "127.0.0.1:7890";
  c.MihomoController = "127.0.0.1:9090";
  c.MihomoSecret = "controller-secret";
  c.ProxyBindHost = "0.0.0.0";
  c.PanelAddr = ":8443";
  c.UseEdge = edge;
  return c;
}

// Nothing is checked here, so records with a refused type or port reach the store as given and it
// is left to the generator to drop them. The ID doubles as the name.
model::Upstream Up(std::string id, std::string type, std::string host, int64_t port,
                   std::string user = "", std::string pass = "") {
  model::Upstream u;
  u.ID = std::move(id);
  // Reads u.ID and not id, which has just been moved from.
  u.Name = u.ID;
  u.Type = std::move(type);
  u.Host = std::move(host);
  u.Port = port;
  u.Username = std::move(user);
  u.Password = std::move(pass);
  u.Status = "unknown";
  return u;
}

// The ID is derived from the number, so 8001 becomes "port-8001". The scope of auto-bypassed
// record ab-2 relies on that form, and two ports with one number would share an ID.
model::Port PortRec(int64_t n, std::string up, std::string prof, std::string auth,
                    std::string user = "", std::string pass = "", bool enabled = true) {
  model::Port p;
  p.ID = "port-" + std::to_string(n);
  p.PortNumber = n;
  p.UpstreamID = std::move(up);
  p.ProfileID = std::move(prof);
  p.AuthMode = std::move(auth);
  p.Username = std::move(user);
  p.Password = std::move(pass);
  p.Enabled = enabled;
  return p;
}

model::RuleProfile Prof(std::string id, std::string mode, std::string catchAll) {
  model::RuleProfile p;
  p.ID = std::move(id);
  p.Name = p.ID;
  p.Mode = std::move(mode);
  p.CatchAll = std::move(catchAll);
  return p;
}

// Every resource proxy gets the same host and port; ID, type, group and credentials are what tell
// them apart in the output.
model::ResourceProxy Res(std::string id, std::string type, std::string group,
                         std::string user = "", std::string pass = "") {
  model::ResourceProxy r;
  r.ID = std::move(id);
  r.Name = r.ID;
  r.Type = std::move(type);
  r.Host = "10.9.0.1";
  r.Port = 3128;
  r.Group = std::move(group);
  r.Username = std::move(user);
  r.Password = std::move(pass);
  return r;
}

// An empty kind or action is passed on as it stands, which lets the full store hold rules that
// leave one of them open.
model::DomainRule Rule(std::string id, std::string prof, std::string pattern, std::string kind,
                       std::string action, std::string group = "", std::string note = "") {
  model::DomainRule d;
  d.ID = std::move(id);
  d.ProfileID = std::move(prof);
  d.Pattern = std::move(pattern);
  d.Kind = std::move(kind);
  d.Action = std::move(action);
  d.ResourceGroup = std::move(group);
  d.Note = std::move(note);
  return d;
}

// Reduces a store result to a bool, so that seeding steps can be chained with && and stop at the
// first failure, whose text has by then gone to stderr.
bool Check(const core::Result<void>& r) {
  if (!r) std::cerr << "seed: " << r.error().Text() << "\n";
  return r.has_value();
}

// The five records refer to each other by ID: port 8080 uses upstream u1 and profile P, rule d1
// belongs to P and names group A, and r1 is the proxy in that group. Renaming one means changing
// the others.
bool SeedWorkedExample(FakeStore& st) {
  return Check(st.Seed({Up("u1", "socks5", "10.0.0.1", 1080)})) &&
         Check(st.Seed({Prof("P", "bypass_list", "")})) &&
         Check(st.Seed({Res("r1", "http", "A")})) &&
         Check(st.Seed({Rule("d1", "P", "*.video.example", "", "resource", "A")})) &&
         Check(st.Seed({PortRec(8080, "u1", "P", "open")}));
}

// Every kind of record, with the awkward texts the panel accepts: quotes,
// colons, YAML indicators, non-ASCII letters, C1 controls and Unicode line
// separators in credentials, trailing dots on hosts, and records the core
// would refuse (which the generator leaves out).
bool SeedFullStore(FakeStore& st) {
  // The escapes are UTF-8: c2 85 is U+0085, e2 80 a8 is U+2028 and c2 9f is U+009F. up-e differs
  // from a good record only in the capitals of its type, and 70000 is above the highest port,
  // 65535. The empty type of up-d is not among the refused ones.
  std::vector<model::Upstream> ups = {
      Up("up-a", "http", "proxy-a.example.", 3128, "user-a", "p: #\"x'\\y"),
      Up("up-b", "socks5", "10.0.0.2", 1080, "b\xc2\x85user", "pa\xe2\x80\xa8ss\xc2\x9f"),
      Up("up-c", "socks5", "10.0.0.3", 1081),
      Up("up-d", "", "proxy-d.example", 8080, "- dash", "&anchor *alias"),
      Up("up-e", "HTTP", "bad-type.example", 8080),    // refused type: left out
      Up("up-f", "http", "bad-port.example", 70000),   // refused port: left out
  };
  // The first four ports cover the four auth modes. "yes" and "null" are credentials that a YAML
  // reader may take for a boolean and a null when they are not quoted. The later ports have no
  // profile, are disabled, or point to an upstream that is refused or does not exist. Port 10000
  // reuses up-c, so one upstream serves two ports.
  std::vector<model::Port> ports = {
      PortRec(8001, "up-a", "prof-bypass", "open"),
      PortRec(8002, "up-b", "prof-proxy", "userpass", "cli\xc2\x80nt", "pass:no\xef\xbf\xbe"),
      PortRec(8003, "up-c", "prof-reject", "whitelist"),
      PortRec(8004, "up-d", "simple-1", "whitelist_userpass", "yes", "null"),
      PortRec(8005, "up-a", "", "open"),
      PortRec(8006, "up-a", "prof-bypass", "open", "", "", false),
      PortRec(8007, "up-e", "prof-bypass", "open"),
      PortRec(8008, "missing", "prof-bypass", "open"),
      PortRec(22, "up-a", "prof-bypass", "open"),  // reserved in native mode
      PortRec(10000, "up-c", "prof-proxy", "userpass", "u", "p"),
  };
  std::vector<model::RuleProfile> profs = {
      Prof("prof-bypass", "bypass_list", ""),
      Prof("prof-proxy", "proxy_list", "proxy"),
      Prof("prof-reject", "bypass_list", "reject"),
      Prof("simple-1", "bypass_list", "reject"),
  };
  // Rules with an empty kind sit next to ones with each explicit kind, so both ways of choosing
  // the match are exercised. dr-04 has the resource action without a group, and dr-15 has no
  // action at all. Profile and group names must match the lists around this one.
  std::vector<model::DomainRule> rules = {
      Rule("dr-01", "prof-bypass", "example.com", "domain", "direct"),
      Rule("dr-02", "prof-bypass", "*.cdn.example", "suffix", "direct"),
      Rule("dr-03", "prof-bypass", "*ads*", "keyword", "reject"),
      Rule("dr-04", "prof-bypass", "^(www\\.)?video[0-9]{1,3}\\.example$", "regex", "resource"),
      Rule("dr-05", "prof-bypass", "img?.*.example", "wildcard", "resource", "A"),
      Rule("dr-06", "prof-bypass", "10.0.0.0/8", "ipcidr", "proxy"),
      Rule("dr-07", "prof-bypass", "2001:db8::1", "", "direct"),
      Rule("dr-08", "prof-proxy", "*.bank.example", "", "proxy"),
      Rule("dr-09", "prof-proxy", "*stream*", "", "resource", "B"),
      Rule("dr-10", "prof-proxy", "trailing.example.", "", "direct"),
      Rule("dr-11", "prof-proxy", "*", "keyword", "reject"),       // matches all: left out
      Rule("dr-12", "prof-proxy", "a,b.example", "domain", "reject"),  // comma: left out
      Rule("dr-13", "simple-1", "news.example", "", "direct"),
      Rule("dr-14", "simple-1", "*.shop.example", "", "direct", "", "simple:rules2"),
      Rule("dr-15", "prof-reject", "192.168.1.1", "ipcidr", ""),
      Rule("dr-16", "prof-reject", "xn--bcher-kva.example", "domain", "resource", "simple-pool-1"),
  };
  // rp-3 and rp-4 share a group, giving it two members of different types. No rule here names
  // simple-pool-2, and rp-6 has neither type nor group.
  std::vector<model::ResourceProxy> res = {
      Res("rp-1", "http", "A", "ru", "r: p"),  Res("rp-2", "socks5", "B"),
      Res("rp-3", "http", "simple-pool-1"),    Res("rp-4", "socks5", "simple-pool-1"),
      Res("rp-5", "http", "simple-pool-2"),    Res("rp-6", "", ""),
      Res("rp-7", "Socks5", "A"),  // refused type: left out
  };
  model::NeverBypassRule n1, n2, n3;
  n1.ID = "nb-1", n1.Pattern = "*.login.example", n1.Kind = "";
  n2.ID = "nb-2", n2.Pattern = "pay*.example", n2.Kind = "wildcard";
  n3.ID = "nb-3", n3.Pattern = "203.0.113.0/24", n3.Kind = "ipcidr";
  // The scope is either "global" or the ID of a port; "port-8001" is the ID that PortRec gives the
  // first port above. The host of ab-2 ends in a dot, like that of up-a.
  model::AutoBypassedDomain a1, a2, a3;
  a1.ID = "ab-1", a1.Host = "video.example", a1.Scope = "global";
  a2.ID = "ab-2", a2.Host = "dl.example.", a2.Scope = "port-8001", a2.Pinned = true;
  a3.ID = "ab-3", a3.Host = "bad/host.example", a3.Scope = "global";  // not a host: left out
  model::WhitelistIP w;
  w.ID = "ip-1", w.CIDR = "198.51.100.0/24";
  // Profiles go in before the rules that name them, and upstreams before the ports. The chain
  // stops at the first failure, so a false result can leave the store partly filled.
  return Check(st.Seed(ups)) && Check(st.Seed(profs)) && Check(st.Seed(res)) &&
         Check(st.Seed(rules)) && Check(st.Seed(ports)) && Check(st.Seed({n1, n2, n3})) &&
         Check(st.Seed({a1, a2, a3})) && Check(st.Seed({w})) &&
         Check(st.SetSetting("sniffer-config", R"({"enable":true})")) &&
         Check(st.SetSetting("rules2-config", R"({"enable":true})"));
}

// Texts with every character class the emitter treats specially, for the
// round trip through the core's YAML reader: TEXTS.yaml as the generator
// writes strings, TEXTS.json the same texts as JSON (the expected reading).
const std::vector<std::string>& kTexts = testdata::kAwkwardTexts;

std::string JSONString(std::string_view s) {
  std::string out = "\"";
  // The loop has no step of its own: i moves by the length of the decoded sequence.
  for (size_t i = 0; i < s.size();) {
    auto d = common::DecodeUTF8(s, i);
    // A byte that does not decode becomes U+FFFD and counts as one byte, so the loop always moves
    // on and resumes at the next byte.
    char32_t cp = d ? d->first : 0xfffd;
    i += d ? d->second : 1;
    if (cp >= 0x20 && cp < 0x7f && cp != '"' && cp != '\\') {
      out.push_back(static_cast<char>(cp));
    } else if (cp > 0xffff) {
      cp -= 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xd800 + (cp >> 10), 0xdc00 + (cp & 0x3ff));
    } else {
      // The cast hands fmt a plain integer; in the branch above the arithmetic has already turned
      // char32_t into one.
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    }
  }
  return out + "\"";
}

// Both files hold one list under the key "texts" in the same order, so a reader can compare them
// entry by entry.
bool WriteTexts(const fs::path& out) {
  fs::create_directories(out);
  mihomo::YNode doc = mihomo::YNode::Map();
  doc.Set("texts", mihomo::YNode::StrList(kTexts));
  // Binary mode keeps line ends exactly as emitted. The temporary stream is flushed and closed at
  // the end of the statement.
  std::ofstream(out / "texts.yaml", std::ios::binary) << doc.Emit();
  std::string json = "{\"texts\": [";
  for (size_t i = 0; i < kTexts.size(); ++i) json += (i ? ", " : "") + JSONString(kTexts[i]);
  std::ofstream(out / "texts.json", std::ios::binary) << json << "]}\n";
  return true;
}

// The configuration is built before any directory is made, so a failed build leaves nothing of its
// own on disk.
bool Write(const fs::path& dir, FakeStore& st, const config::Config& cfg) {
  auto out = mihomo::BuildConfig(st, cfg);
  if (!out) {
    std::cerr << dir << ": " << out.error().Text() << "\n";
    return false;
  }
  fs::create_directories(dir / "rules");
  std::ofstream(dir / "config.yaml", std::ios::binary) << out->config;
  // The provider's name is used as the file name unchanged, so it must already carry its
  // extension.
  for (const auto& [name, text] : out->providers) {
    std::ofstream(dir / "rules" / name, std::ios::binary) << text;
  }
  return true;
}

}  // namespace

// Exits with 2 on wrong usage, 1 when seeding or building fails and 0 otherwise. The texts are
// written before any store is seeded, so they are there even when a later step fails.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: dump_core_configs CONFIGS_OUT TEXTS_OUT\n";
    return 2;
  }
  fs::path out = argv[1];
  WriteTexts(argv[2]);
  // The two variants with an extra setting need stores of their own: set on the shared one, the
  // setting would show up in full-edge and full-native as well.
  FakeStore empty, worked, full, fullDirect, fullLocal;
  if (!SeedWorkedExample(worked) || !SeedFullStore(full) || !SeedFullStore(fullDirect) ||
      !Check(fullDirect.SetSetting("direct-all-config", R"({"enable":true})")) ||
      !SeedFullStore(fullLocal) ||
      !Check(fullLocal.SetSetting("local-access-config", R"({"enable":true})"))) {
    return 1;
  }
  // The && chain ends at the first configuration that fails, and the ones after it are not written
  // in that run.
  bool ok = Write(out / "empty-edge", empty, Cfg(true)) &&
            Write(out / "empty-native", empty, Cfg(false)) &&
            Write(out / "worked-example", worked, Cfg(true)) &&
            Write(out / "full-edge", full, Cfg(true)) &&
            Write(out / "full-native", full, Cfg(false)) &&
            Write(out / "full-native-direct", fullDirect, Cfg(false)) &&
            Write(out / "full-edge-local-access", fullLocal, Cfg(true));
  return ok ? 0 : 1;
}
