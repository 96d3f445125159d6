/*
 * Writes JSON connection lists directly as text, which leaves room for unusual but valid forms.
 * SteadyMessage derives its message from its arguments alone. ChurnFeed keeps a list of open
 * connections, changes it between frames with a seeded generator and writes each one through
 * Append, which gets the id and route from Id and Chains. A connection's serial and kind stay
 * fixed while it is open, so only its counters differ from frame to frame.
 */
#include "feed_frames.h"

#include <fmt/format.h>

#include <random>

namespace mihomo_test {

// With n above zero, hosts must not be zero, since it is used as a divisor. For bytes = 100,
// connection 2 gets upload 102 and download 302.
std::string SteadyMessage(int n, int hosts, int64_t bytes) {
  std::string s = R"({"downloadTotal":1,"uploadTotal":1,"memory":0,"connections":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    const char* chain = i % 4 == 0   ? R"("up-0001")"
                        : i % 4 == 1 ? R"("res-abc","resource-pool")"
                        : i % 4 == 2 ? R"("DIRECT")"
                                     : R"("up-0002")";
    // The J delimiter is needed because the payload text contains a parenthesis followed by a
    // quote, which would end a plain raw string.
    s += fmt::format(
        R"J({{"id":"{:08x}-9c1e-4b7a-8d2f-{:012x}","upload":{},"download":{},)J"
        R"J("start":"2025-06-01T10:00:00.123456789+07:00","chains":[{}],"rule":"SubRules",)J"
        R"J("rulePayload":"(IN-USER,port-{:04d})","metadata":{{"network":"tcp","type":"Socks5",)J"
        R"J("sourceIP":"127.0.0.1","sourcePort":"{}","destinationIP":"","destinationPort":"443",)J"
        R"J("inboundName":"go-edge-inbound","inboundUser":"port-{:04d}","host":"h{}.example.com",)J"
        R"J("sniffHost":"","remoteDestination":"203.0.113.9"}}}})J",
        i, i, bytes + i, bytes * 3 + i, chain, 8000 + i % 200, 20000 + i % 40000, 8000 + i % 200,
        i % hosts);
  }
  s += "]}";
  return s;
}

namespace {

struct Conn {
  uint64_t serial = 0;
  // Each trait takes its own remainder, so they combine: 58 gives an upper-case id (58 % 11 = 3),
  // GLOBAL (58 % 6 = 4) and an escaped host (58 % 9 = 4).
  int kind = 0;  // chooses route, naming and odd forms
  int64_t up = 0;
  int64_t down = 0;
  int host = 0;
  int port = 0;
};

std::string Id(const Conn& c) {
  switch (c.kind % 11) {
    case 3:
      return fmt::format("{:08X}-9C1E-4B7A-8D2F-{:012X}", c.serial, c.serial * 7);  // upper case
    case 7:
      return fmt::format("conn-{}", c.serial);  // not a UUID
    default:
      return fmt::format("{:08x}-9c1e-4b7a-8d2f-{:012x}", c.serial, c.serial * 7);
  }
}

std::string Chains(const Conn& c) {
  switch (c.kind % 6) {
    case 0: return R"(["up-3f2a1b4c5d6e","port-8001-group"])";
    case 1: return R"(["res-0a1b2c3d4e5f","resource-pool"])";
    case 2: return R"(["DIRECT"])";
    case 3: return R"(["REJECT"])";
    case 4: return R"(["GLOBAL"])";  // no route class: unknown
    default: return R"([])";
  }
}

void Append(std::string& s, const Conn& c) {
  const std::string host = c.kind % 9 == 4 ? fmt::format(R"(h\u00e9{}.example)", c.host)
                                           : fmt::format("h{}.example.com", c.host);
  const bool sniffed = c.kind % 5 == 1;
  const bool byName = c.kind % 8 == 2;  // native mode: the listener carries the port
  const std::string user = byName ? "" : fmt::format("port-{:04d}", 8000 + c.port);
  const std::string name = byName ? fmt::format("port-{:04d}", 8000 + c.port) : "go-edge-inbound";
  const std::string upload =
      c.kind % 13 == 5 ? fmt::format("{}.0", c.up) : fmt::format("{}", c.up);
  // The host inside "extra" and the id inside "misc" catch a reader that matches keys at any
  // depth.
  s += fmt::format(
      R"J({{"id":"{}","metadata":{{"network":"tcp","type":"HTTP","sourceIP":"127.0.0.1",)J"
      R"J("sourcePort":"{}","destinationPort":443,"inboundName":"{}","inboundUser":"{}",)J"
      R"J("host":"{}","sniffHost":"{}","uid":0,"dscp":0,"extra":{{"host":"not-this"}}}},)J"
      R"J("upload":{},"download":{},"start":"2026-01-01T00:00:00Z","chains":{},)J"
      R"J("rule":"{}","rulePayload":"{}","misc":[1,{{"id":"x"}},null,true]}})J",
      Id(c), 20000 + c.serial % 40000, name, user, sniffed ? "" : host, sniffed ? host : "",
      upload, c.down, Chains(c), c.kind % 4 == 3 ? "" : "SubRules",
      c.kind % 4 == 3 ? "" : fmt::format(R"((IN-USER,port-{:04d}) \"q\")", 8000 + c.port));
}

}  // namespace

std::vector<std::string> ChurnFeed(int conns, int frames, uint64_t seed) {
  std::mt19937_64 rng(seed);
  // A plain remainder gives the same feed with any standard library, unlike
  // std::uniform_int_distribution. Adding or reordering draws changes the rest of the feed.
  auto pick = [&](uint64_t n) { return rng() % n; };
  std::vector<Conn> open;
  uint64_t serial = 1;
  auto add = [&] {
    Conn c;
    c.serial = serial++;
    c.kind = static_cast<int>(pick(1000));
    // The + 1 keeps the divisor above zero when conns is below 3.
    c.host = static_cast<int>(pick(static_cast<uint64_t>(conns / 3 + 1)));
    c.port = static_cast<int>(pick(40));
    // A connection may already have moved bytes when first listed.
    if (pick(2) == 0) {
      c.up = static_cast<int64_t>(pick(5000));
      c.down = static_cast<int64_t>(pick(200000));
    }
    open.push_back(c);
  };
  for (int i = 0; i < conns; ++i) add();
  std::vector<std::string> out;
  for (int f = 0; f < frames; ++f) {
    if (f == frames / 2) {
      // The open list is left untouched here, so the next frame continues with the same ids and
      // counters.
      out.emplace_back(R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})");
      continue;
    }
    // About a tenth closes, as many open, the rest move bytes; now and then
    // a counter shrinks, as when the core reuses an id.
    std::vector<Conn> next;
    for (auto& c : open) {
      if (pick(10) == 0) continue;
      if (pick(50) == 0) {
        // Only the upload shrinks, for example 3001 to 1500; the download keeps its value.
        c.up /= 2;
      } else {
        c.up += static_cast<int64_t>(pick(3000));
        c.down += static_cast<int64_t>(pick(400000));
      }
      next.push_back(c);
    }
    // Must come before the refill, because add appends to open.
    open = std::move(next);
    while (static_cast<int>(open.size()) < conns) add();
    std::string s = R"({"downloadTotal":1,"uploadTotal":1,"connections":[)";
    for (size_t i = 0; i < open.size(); ++i) {
      if (i) s += ',';
      Append(s, open[i]);
    }
    s += R"(],"memory":1024})";
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace mihomo_test
