// The configuration subset minicore reads from a core YAML file: listeners,
// proxies, groups, rule providers, sub-rules, rules, sniffer and controller.
// Pure parsing (yaml-cpp); no I/O besides LoadConfigFile. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace minicore {

struct User {
  std::string username;
  std::string password;
  bool operator==(const User&) const = default;
};

struct ListenerConf {
  std::string name;
  std::string type;    // only "mixed"
  std::string listen;  // IP literal; "" means 0.0.0.0
  uint16_t port = 0;
  std::vector<User> users;  // empty: no authentication
  bool udp = true;  // mihomo's default: a SOCKS5 UDP relay on the same port
  bool operator==(const ListenerConf&) const = default;
};

struct ProxyConf {
  std::string name;
  std::string type;  // "http" or "socks5"
  std::string server;  // may be empty: checked when dialling, as in the core
  int64_t port = 0;    // may be out of range: checked when dialling
  std::string username;
  std::string password;
};

struct GroupConf {
  std::string name;
  std::string type;      // "load-balance"
  std::string strategy;  // "round-robin"
  std::vector<std::string> proxies;
};

struct ProviderConf {
  std::string name;
  std::string type;      // "file"
  std::string behavior;  // "classical" or "domain"
  std::string format;    // "yaml"
  std::string path;      // as written; resolved against the home directory later
};

struct SnifferConf {
  bool enable = false;
  bool override_destination = false;
  std::vector<uint16_t> http_ports;
  std::vector<uint16_t> tls_ports;
};

struct Config {
  std::string mode = "rule";  // "rule" or "direct", lower-cased
  std::string log_level = "info";
  std::string external_controller;
  std::string secret;
  std::vector<ListenerConf> listeners;
  std::vector<ProxyConf> proxies;
  std::vector<GroupConf> groups;
  std::vector<ProviderConf> providers;  // in file order
  std::vector<std::pair<std::string, std::vector<std::string>>> sub_rules;
  std::vector<std::string> rules;
  SnifferConf sniffer;
};

// Parses a YAML document. Structural problems (wrong types, missing names,
// unsupported listener or proxy types) are errors; rule lines are checked
// later when the router is built.
core::Result<Config> ParseConfig(std::string_view yaml);

// Reads and parses a file; a missing or empty file is an error.
core::Result<Config> LoadConfigFile(const std::string& path);

}  // namespace minicore
