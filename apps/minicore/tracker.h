// Open connections and their byte counters, and the JSON of the controller's
// /connections feed. Relays add bytes (atomics), the controller reads
// snapshots; the list itself is guarded by one mutex. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"

namespace minicore {

struct ConnInfo {
  std::string type;  // "Socks5", "HTTPS" (CONNECT) or "HTTP"
  std::string source_ip, source_port;
  std::string destination_ip, destination_port;
  std::string inbound_ip, inbound_port, inbound_name, inbound_user;
  std::string host, sniff_host, remote_destination;
  std::vector<std::string> chains;  // carrying proxy first, outermost group last
  std::string rule, rule_payload;
};

class Tracker;

class TrackedConn {
 public:
  const std::string& Id() const { return id_; }
  void AddUpload(uint64_t n);
  void AddDownload(uint64_t n);
  uint64_t Upload() const { return up_.load(std::memory_order_relaxed); }
  uint64_t Download() const { return down_.load(std::memory_order_relaxed); }

 private:
  friend class Tracker;
  Tracker* tracker_ = nullptr;
  std::string id_;
  std::atomic<uint64_t> up_{0}, down_{0};
  std::string head_;  // {"id":..,"metadata":{..},"upload":
  std::string tail_;  // ,"start":..,"chains":[..],"rule":..,"rulePayload":..}
  std::function<void()> close_;
};

class Tracker {
 public:
  // Registers a connection; `close` ends it (called by Close, on the thread
  // that calls Close). The entry stays until Remove.
  std::shared_ptr<TrackedConn> Add(const ConnInfo& info, std::function<void()> close);
  void Remove(const std::string& id);
  // Runs the connection's close function; false for an unknown id.
  bool Close(const std::string& id);
  size_t Count() const;

  // {"downloadTotal":N,"uploadTotal":N,"connections":[...]|null,"memory":0}
  std::string SnapshotJSON() const;
  uint64_t UploadTotal() const { return up_total_.load(std::memory_order_relaxed); }
  uint64_t DownloadTotal() const { return down_total_.load(std::memory_order_relaxed); }

 private:
  friend class TrackedConn;
  mutable core::Mutex mu_;
  std::list<std::shared_ptr<TrackedConn>> conns_ QL_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::list<std::shared_ptr<TrackedConn>>::iterator> by_id_
      QL_GUARDED_BY(mu_);
  std::atomic<uint64_t> up_total_{0}, down_total_{0};
};

// A random (version 4) UUID text.
std::string NewUUID();

}  // namespace minicore
