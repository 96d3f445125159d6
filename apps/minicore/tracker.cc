/*
 * Keeps the list of open connections and turns it into the controller's JSON. Add writes a
 * connection's fixed JSON once, in two halves, and files it under a fresh id; relays then bump its
 * counters without a lock, and SnapshotJSON joins the halves around the current numbers. Close
 * runs the stored callback but leaves the entry listed until Remove takes it out. Each connection
 * points back to its tracker, so the tracker must outlive every use of AddUpload and AddDownload.
 */
#include "tracker.h"

#include <random>

#include <fmt/format.h>

#include "common/json.h"
#include "common/text.h"

namespace minicore {

// Counts the bytes twice, for the connection and for the tracker. Remove does not subtract, so the
// totals keep the bytes of connections that are gone.
void TrackedConn::AddUpload(uint64_t n) {
  up_.fetch_add(n, std::memory_order_relaxed);
  tracker_->up_total_.fetch_add(n, std::memory_order_relaxed);
}

void TrackedConn::AddDownload(uint64_t n) {
  down_.fetch_add(n, std::memory_order_relaxed);
  tracker_->down_total_.fetch_add(n, std::memory_order_relaxed);
}

std::string NewUUID() {
  // Seeded once from the kernel; ids need to be unique, not secret.
  thread_local std::mt19937_64 rng([] {
    // If no random bytes come back, the random_device value stays as the seed.
    auto seed = common::RandomBytes(8);
    uint64_t s = std::random_device{}();
    if (seed) std::memcpy(&s, seed->data(), 8);
    return s;
  }());
  uint64_t a = rng(), b = rng();
  // Replaces the top digit of the third group: low bits abcd become 4bcd. The next line forces the
  // top two bits of b to 10, so a leading f turns into b.
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff,
                     b >> 48, b & 0xffffffffffffULL);
}

namespace {

// The key is copied unescaped, so it must be plain text. The caller writes the comma between
// fields.
void appendField(std::string& out, std::string_view key, std::string_view v) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
  common::AppendJSONString(out, v);
}

}  // namespace

std::shared_ptr<TrackedConn> Tracker::Add(const ConnInfo& i, std::function<void()> close) {
  auto c = std::make_shared<TrackedConn>();
  c->tracker_ = this;
  c->id_ = NewUUID();
  c->close_ = std::move(close);
  // Everything but the counters is fixed once the connection is routed, so
  // its JSON is written once here and snapshots only splice in the numbers.
  std::string& h = c->head_;
  h = "{\"id\":\"" + c->id_ + "\",\"metadata\":{";
  appendField(h, "network", "tcp");
  h += ',', appendField(h, "type", i.type);
  h += ',', appendField(h, "sourceIP", i.source_ip);
  h += ',', appendField(h, "destinationIP", i.destination_ip);
  h += ',', appendField(h, "sourcePort", i.source_port);
  h += ',', appendField(h, "destinationPort", i.destination_port);
  h += ',', appendField(h, "inboundIP", i.inbound_ip);
  h += ',', appendField(h, "inboundPort", i.inbound_port);
  h += ',', appendField(h, "inboundName", i.inbound_name);
  h += ',', appendField(h, "inboundUser", i.inbound_user);
  h += ',', appendField(h, "host", i.host);
  h += ',', appendField(h, "dnsMode", "normal");
  h += ",\"uid\":0";
  h += ',', appendField(h, "process", "");
  h += ',', appendField(h, "processPath", "");
  h += ',', appendField(h, "specialProxy", "");
  h += ',', appendField(h, "specialRules", "");
  h += ',', appendField(h, "remoteDestination", i.remote_destination);
  h += ",\"dscp\":0";
  h += ',', appendField(h, "sniffHost", i.sniff_host);
  // The head stops right before the upload number, and the tail starts with the comma that follows
  // the download number.
  h += "},\"upload\":";
  std::string& t = c->tail_;
  t = ",";
  appendField(t, "start", common::FormatRFC3339Nano(std::chrono::system_clock::now()));
  t += ",\"chains\":[";
  for (size_t k = 0; k < i.chains.size(); ++k) {
    if (k) t += ',';
    common::AppendJSONString(t, i.chains[k]);
  }
  t += "],";
  appendField(t, "rule", i.rule);
  t += ',', appendField(t, "rulePayload", i.rule_payload);
  t += '}';
  // The lock is taken only now, so the string building above does not hold up other threads, and a
  // snapshot sees a finished entry.
  core::MutexLock lk(mu_);
  conns_.push_back(c);
  by_id_[c->id_] = std::prev(conns_.end());
  return c;
}

void Tracker::Remove(const std::string& id) {
  core::MutexLock lk(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  // Erasing a list node leaves the iterators of the other entries in by_id_ valid. The map entry
  // goes second because it holds the iterator used here.
  conns_.erase(it->second);
  by_id_.erase(it);
}

bool Tracker::Close(const std::string& id) {
  std::function<void()> close;
  {
    core::MutexLock lk(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    // Copied under the lock but run after it is released, so the callback may itself call Remove,
    // which takes the same mutex.
    close = (*it->second)->close_;
  }
  if (close) close();
  return true;
}

size_t Tracker::Count() const {
  core::MutexLock lk(mu_);
  return conns_.size();
}

std::string Tracker::SnapshotJSON() const {
  std::string out;
  core::MutexLock lk(mu_);
  // Only a size guess to save reallocations: 96 for the outer frame, 48 per connection for both
  // counters and the 13 characters between and after them that are not digits. Longer numbers just
  // make the string grow.
  size_t est = 96;
  for (const auto& c : conns_) est += c->head_.size() + c->tail_.size() + 48;
  out.reserve(est);
  out += "{\"downloadTotal\":";
  fmt::format_to(std::back_inserter(out), "{}", DownloadTotal());
  out += ",\"uploadTotal\":";
  fmt::format_to(std::back_inserter(out), "{}", UploadTotal());
  // The core sends null, not [], when nothing is open.
  if (conns_.empty()) {
    out += ",\"connections\":null";
  } else {
    out += ",\"connections\":[";
    bool first = true;
    for (const auto& c : conns_) {
      if (!first) out += ',';
      first = false;
      out += c->head_;
      fmt::format_to(std::back_inserter(out), "{},\"download\":{}", c->Upload(), c->Download());
      out += c->tail_;
    }
    out += ']';
  }
  out += ",\"memory\":0}";
  return out;
}

}  // namespace minicore
