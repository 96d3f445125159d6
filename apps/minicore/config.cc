// YAML to Config. yaml-cpp throws on malformed input and bad conversions; every
// call that can throw stays inside ParseConfig's try block.
#include "config.h"

#include <cerrno>
#include <charconv>
#include <optional>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/net.h"
#include "common/text.h"

namespace minicore {
namespace {

// Carries one finished message out of nested parsing. It does not derive from std::exception, so
// ParseConfig needs a handler of its own for it, which turns the text into a core::Error.
struct ConfigError {
  std::string text;
};

// Being noreturn makes a failed check final: boolField can end in a Bad call instead of a return,
// and the parsers go on to read fields after a check without an else branch.
[[noreturn]] void Bad(std::string text) { throw ConfigError{std::move(text)}; }

// A missing key and an explicit null both give "", so callers that need a value test for empty
// afterwards. Scalar() is the text as written, with no type conversion: an unquoted 0123 stays
// "0123".
std::string strField(const YAML::Node& n, const std::string& what) {
  if (!n || n.IsNull()) return "";
  if (!n.IsScalar()) Bad(what + ": expected a string");
  return n.Scalar();
}

// Only true and false are accepted, in any letter case; yes, on and 1 are errors. The default
// covers a missing or null key but not a quoted empty string, which is a scalar and fails.
bool boolField(const YAML::Node& n, const std::string& what, bool def) {
  if (!n || n.IsNull()) return def;
  if (!n.IsScalar()) Bad(what + ": expected true or false");
  std::string v = common::ToLower(n.Scalar());
  if (v == "true") return true;
  if (v == "false") return false;
  Bad(what + ": expected true or false, got " + n.Scalar());
}

uint16_t portField(const YAML::Node& n, const std::string& what, bool allow_zero) {
  if (!n || !n.IsScalar()) Bad(what + ": missing port");
  const std::string& s = n.Scalar();
  // At most five digits and nothing else get through, so stoi sees 99999 at the most and can
  // neither overflow nor throw. For example "70000" passes here and fails the range test below,
  // "-1" and "+80" fail here, and "0080" reads as 80.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) {
    Bad(what + ": invalid port " + common::Quote(s));
  }
  int v = std::stoi(s);
  if (v > 65535 || (v == 0 && !allow_zero)) Bad(what + ": port out of range " + s);
  return static_cast<uint16_t>(v);
}

// A proxy port as the core reads it: any decimal integer; the range is
// checked only when the proxy is dialled.
int64_t anyPort(const YAML::Node& n, const std::string& what) {
  if (!n || !n.IsScalar()) Bad(what + ": missing port");
  const std::string& s = n.Scalar();
  int64_t v = 0;
  // from_chars takes a leading minus but no plus sign or blanks, and stops at the first character
  // it cannot use, so the end pointer has to be checked as well: "80x" converts to 80 with ptr on
  // the x and is refused, whereas "-1" and "70000" are accepted. A number too large for int64_t
  // sets ec.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    Bad(what + ": invalid port " + common::Quote(s));
  }
  return v;
}

// The characters the core's YAML reader refuses anywhere in a file: bytes
// that are not UTF-8, C0 controls other than tab and line breaks, DEL, C1
// controls, surrogates and U+FFFE/U+FFFF. The reader would fold the raw
// line breaks U+0085, U+2028 and U+2029 into spaces; they are refused here
// too, so no file means one thing here and another there.
std::optional<std::string> yamlCharProblem(std::string_view s) {
  // Starts at 1 and rises at '\n' only, so a CRLF ending counts once.
  size_t line = 1;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    auto at = [&](const char* what) {
      return fmt::format("yaml: line {}: {}", line, what);
    };
    if (c < 0x80) {
      if (c == '\n') ++line;
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
        return at("control characters are not allowed");
      }
      ++i;
      continue;
    }
    // Only bytes from 0x80 up get here. DecodeUTF8 yields the code point and its length in bytes;
    // i advances by that length, so the next round starts on a new character and not in the middle
    // of this one.
    auto d = common::DecodeUTF8(s, i);
    if (!d) return at("invalid UTF-8");
    auto [cp, n] = *d;
    // Tested before the range below, because U+0085 also lies under 0x9f and would otherwise be
    // reported as a control character.
    if (cp == 0x85 || cp == 0x2028 || cp == 0x2029) return at("raw line break characters (U+0085, U+2028, U+2029) are not allowed");
    if (cp <= 0x9f || cp == 0xfffe || cp == 0xffff) return at("control characters are not allowed");
    i += n;
  }
  return std::nullopt;
}

// Missing, null and [] all give an empty vector. A null element becomes "" and keeps its place; an
// element that is itself a list or mapping is reported by index, as in "rules[3]: expected a
// string".
std::vector<std::string> strList(const YAML::Node& n, const std::string& what) {
  std::vector<std::string> out;
  if (!n || n.IsNull()) return out;
  if (!n.IsSequence()) Bad(what + ": expected a list");
  for (size_t i = 0; i < n.size(); ++i) {
    out.push_back(strField(n[i], what + "[" + std::to_string(i) + "]"));
  }
  return out;
}

// Each entry must satisfy portField with zero disallowed, so a range written as 80-90 is refused
// as an invalid port, not expanded.
std::vector<uint16_t> portList(const YAML::Node& n, const std::string& what) {
  std::vector<uint16_t> out;
  if (!n || n.IsNull()) return out;
  if (!n.IsSequence()) Bad(what + ": expected a list of ports");
  for (size_t i = 0; i < n.size(); ++i) out.push_back(portField(n[i], what, false));
  return out;
}

// Errors name an entry by its index until the name is known, and by name from then on. The entry
// is appended after its last check, so c.listeners holds complete entries only.
void parseListeners(const YAML::Node& n, Config& c) {
  if (!n || n.IsNull()) return;
  if (!n.IsSequence()) Bad("listeners: expected a list");
  for (size_t i = 0; i < n.size(); ++i) {
    const YAML::Node& l = n[i];
    std::string where = "listener[" + std::to_string(i) + "]";
    if (!l.IsMap()) Bad(where + ": expected a mapping");
    ListenerConf lc;
    lc.name = strField(l["name"], where + " name");
    if (lc.name.empty()) Bad(where + ": missing name");
    where = "listener " + lc.name;
    lc.type = strField(l["type"], where + " type");  // exact, as in the core
    if (lc.type != "mixed") Bad(where + ": unsupported listener type " + common::Quote(lc.type));
    lc.listen = strField(l["listen"], where + " listen");
    if (!lc.listen.empty() && !common::ParseIP(lc.listen)) {
      Bad(where + ": listen must be an IP address, got " + common::Quote(lc.listen));
    }
    lc.port = portField(l["port"], where, false);
    lc.udp = boolField(l["udp"], where + " udp", true);
    const YAML::Node& users = l["users"];
    if (users && !users.IsNull()) {
      if (!users.IsSequence()) Bad(where + ": users: expected a list");
      for (size_t j = 0; j < users.size(); ++j) {
        std::string uw = where + " users[" + std::to_string(j) + "]";
        if (!users[j].IsMap()) Bad(uw + ": expected a mapping");
        // A missing username or password is stored as "". The entry still makes the list
        // non-empty, which turns authentication on, but userOK in inbound.cc refuses empty
        // credentials, so no client can log in with it.
        User u{strField(users[j]["username"], uw), strField(users[j]["password"], uw)};
        lc.users.push_back(std::move(u));
      }
    }
    // Core::Apply keys its listeners by name, so two entries sharing one could not both run.
    for (const ListenerConf& other : c.listeners) {
      if (other.name == lc.name) Bad("listener " + lc.name + ": duplicate name");
    }
    c.listeners.push_back(std::move(lc));
  }
}

void parseProxies(const YAML::Node& n, Config& c) {
  if (!n || n.IsNull()) return;
  if (!n.IsSequence()) Bad("proxies: expected a list");
  for (size_t i = 0; i < n.size(); ++i) {
    const YAML::Node& p = n[i];
    std::string where = "proxy " + std::to_string(i);
    if (!p.IsMap()) Bad(where + ": expected a mapping");
    ProxyConf pc;
    pc.name = strField(p["name"], where + " name");
    if (pc.name.empty()) Bad(where + ": missing name");
    where = "proxy " + pc.name;
    // Matched exactly: the core knows "http", not "HTTP".
    pc.type = strField(p["type"], where + " type");
    if (pc.type != "http" && pc.type != "socks5") {
      Bad(where + ": unsupported proxy type " + common::Quote(pc.type));
    }
    pc.server = strField(p["server"], where + " server");
    pc.port = anyPort(p["port"], where);
    pc.username = strField(p["username"], where + " username");
    pc.password = strField(p["password"], where + " password");
    c.proxies.push_back(std::move(pc));
  }
}

void parseGroups(const YAML::Node& n, Config& c) {
  if (!n || n.IsNull()) return;
  if (!n.IsSequence()) Bad("proxy-groups: expected a list");
  for (size_t i = 0; i < n.size(); ++i) {
    const YAML::Node& g = n[i];
    std::string where = "proxy group " + std::to_string(i);
    if (!g.IsMap()) Bad(where + ": expected a mapping");
    GroupConf gc;
    gc.name = strField(g["name"], where + " name");
    if (gc.name.empty()) Bad(where + ": missing name");
    where = "proxy group " + gc.name;
    gc.type = strField(g["type"], where + " type");  // exact, as in the core
    if (gc.type != "load-balance") Bad(where + ": unsupported group type " + common::Quote(gc.type));
    gc.strategy = strField(g["strategy"], where + " strategy");
    // Filled in before the check, so a group that passes has "round-robin" stored and its readers
    // need no default of their own.
    if (gc.strategy.empty()) gc.strategy = "round-robin";
    if (gc.strategy != "round-robin") {
      Bad(where + ": unsupported strategy " + common::Quote(gc.strategy));
    }
    // Member names are collected here without being looked up among c.proxies. A missing, null or
    // empty list all end up as an empty vector, so one test below covers the three.
    gc.proxies = strList(g["proxies"], where + " proxies");
    if (gc.proxies.empty()) Bad(where + ": no proxies");
    c.groups.push_back(std::move(gc));
  }
}

void parseProviders(const YAML::Node& n, Config& c) {
  if (!n || n.IsNull()) return;
  if (!n.IsMap()) Bad("rule-providers: expected a mapping");
  for (auto it = n.begin(); it != n.end(); ++it) {
    ProviderConf pc;
    // A key that is not a scalar makes as<std::string>() throw a YAML exception, which ParseConfig
    // catches.
    pc.name = it->first.as<std::string>();
    std::string where = "rule-providers " + pc.name;
    const YAML::Node& v = it->second;
    if (!v.IsMap()) Bad(where + ": expected a mapping");
    pc.type = strField(v["type"], where + " type");
    if (pc.type != "file") Bad(where + ": unsupported provider type " + common::Quote(pc.type));
    pc.behavior = strField(v["behavior"], where + " behavior");
    if (pc.behavior != "classical" && pc.behavior != "domain") {
      Bad(where + ": unsupported behavior " + common::Quote(pc.behavior));
    }
    pc.format = strField(v["format"], where + " format");
    if (pc.format.empty()) pc.format = "yaml";
    if (pc.format != "yaml") Bad(where + ": unsupported format " + common::Quote(pc.format));
    pc.path = strField(v["path"], where + " path");
    if (pc.path.empty()) Bad(where + ": missing path");
    c.providers.push_back(std::move(pc));
  }
}

void parseSubRules(const YAML::Node& n, Config& c) {
  if (!n || n.IsNull()) return;
  if (!n.IsMap()) Bad("sub-rules: expected a mapping");
  for (auto it = n.begin(); it != n.end(); ++it) {
    std::string name = it->first.as<std::string>();
    if (name.empty()) Bad("sub-rules: empty sub-rule name");
    // A sub-rule whose value is null is kept, with an empty list.
    c.sub_rules.emplace_back(name, strList(it->second, "sub-rules[" + name + "]"));
  }
}

void parseSniffer(const YAML::Node& n, Config& c) {
  if (!n || n.IsNull()) return;
  if (!n.IsMap()) Bad("sniffer: expected a mapping");
  c.sniffer.enable = boolField(n["enable"], "sniffer enable", false);
  c.sniffer.override_destination =
      boolField(n["override-destination"], "sniffer override-destination", false);
  const YAML::Node& s = n["sniff"];
  // With enable set but no sniff section both port lists stay empty, and the sniffer in inbound.cc
  // then returns without reading, since it acts only on listed destination ports.
  if (!s || s.IsNull()) return;
  if (!s.IsMap()) Bad("sniffer sniff: expected a mapping");
  for (auto it = s.begin(); it != s.end(); ++it) {
    std::string proto = common::ToLower(it->first.as<std::string>());
    if (!it->second.IsMap()) Bad("sniffer sniff " + proto + ": expected a mapping");
    // Read before the protocol is looked at, so a bad port under quic is still an error although
    // the quic list is then dropped.
    std::vector<uint16_t> ports = portList(it->second["ports"], "sniffer " + proto + " ports");
    // Keys are lower-cased above, so "HTTP" and "http" are the same protocol; if both appear, the
    // later list replaces the earlier one.
    if (proto == "http") c.sniffer.http_ports = ports;
    else if (proto == "tls") c.sniffer.tls_ports = ports;
    // QUIC sniffing applies to UDP only, which minicore does not carry.
    else if (proto != "quic") Bad("sniffer: unsupported protocol " + common::Quote(proto));
  }
}

}  // namespace

core::Result<Config> ParseConfig(std::string_view yaml) {
  // Runs before yaml-cpp sees the text, since afterwards a raw line break such as U+2028 could no
  // longer be told from a space.
  if (auto why = yamlCharProblem(yaml)) return core::Fail(core::Error(*why));
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    // A document holding nothing but comments loads as a null node and is refused here, so the
    // lookups below work on a mapping.
    if (!root.IsMap()) return core::Failf("config is not a YAML mapping");
    Config c;
    c.mode = common::ToLower(strField(root["mode"], "mode"));
    if (c.mode.empty()) c.mode = "rule";
    if (c.mode != "rule" && c.mode != "direct") {
      return core::Failf("unsupported mode {}", common::Quote(c.mode));
    }
    c.log_level = strField(root["log-level"], "log-level");
    c.external_controller = strField(root["external-controller"], "external-controller");
    c.secret = strField(root["secret"], "secret");
    // The sections fill the local c one after another and the first problem throws, so a caller
    // gets either a whole Config or an error, not a partial result.
    parseListeners(root["listeners"], c);
    parseProxies(root["proxies"], c);
    parseGroups(root["proxy-groups"], c);
    parseProviders(root["rule-providers"], c);
    parseSubRules(root["sub-rules"], c);
    c.rules = strList(root["rules"], "rules");
    parseSniffer(root["sniffer"], c);
    return c;
  } catch (const ConfigError& e) {
    return core::Fail(core::Error(e.text));
  } catch (const YAML::Exception& e) {
    // YAML::Exception derives from std::runtime_error, so this handler must stay ahead of the
    // general one or the "yaml:" prefix would be lost.
    return core::Failf("yaml: {}", e.what());
  } catch (const std::exception& e) {
    return core::Failf("config: {}", e.what());
  }
}

core::Result<Config> LoadConfigFile(const std::string& path) {
  // Binary mode hands the bytes over untranslated, so the character check judges what is really in
  // the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Failf("open {}: {}", path, std::strerror(errno));
  std::stringstream ss;
  // Inserting an empty file sets failbit on ss, but str() is then simply "", which the emptiness
  // test below reports.
  ss << in.rdbuf();
  std::string text = ss.str();
  if (common::TrimSpace(text).empty()) return core::Failf("configuration file {} is empty", path);
  return ParseConfig(text);
}

}  // namespace minicore
