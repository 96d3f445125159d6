// The connection telemetry's frame: the open connections the core listed at
// one moment (ConnEntry), the texts they point to (TextArena), and the two
// together (ConnSnapshot). Pure records; a frame belongs to one thread at a
// time and moves between threads whole.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace model {

// Storage for the texts of one telemetry frame: appended into blocks that
// never move, so views into it stay valid as long as the arena lives, moves
// included. A frame lists every open connection once a second; one block for
// many texts costs far less memory and time than a string for each.
// A move hands every block to the destination and leaves the source empty,
// so texts kept in the source afterwards go to blocks of its own.
class TextArena {
 public:
  TextArena() = default;
  TextArena(TextArena&& o) noexcept
      : blocks_(std::exchange(o.blocks_, {})),
        at_(std::exchange(o.at_, nullptr)),
        left_(std::exchange(o.left_, 0)),
        bytes_(std::exchange(o.bytes_, 0)) {}
  TextArena& operator=(TextArena&& o) noexcept {
    if (this != &o) {
      blocks_ = std::exchange(o.blocks_, {});
      at_ = std::exchange(o.at_, nullptr);
      left_ = std::exchange(o.left_, 0);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // A copy of `s` that lives as long as the arena (empty texts take no room).
  std::string_view Keep(std::string_view s) {
    if (s.empty()) return {};
    char* p;
    if (s.size() <= left_) {
      p = at_;
      at_ += s.size();
      left_ -= s.size();
    } else {
      p = alloc(s.size(), 1);
    }
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }
  // Copies of the texts and of the list itself.
  std::span<const std::string_view> KeepList(std::span<const std::string_view> items);
  // Bytes held in blocks.
  size_t Bytes() const { return bytes_; }

 private:
  char* alloc(size_t n, size_t align);

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* at_ = nullptr;
  size_t left_ = 0;
  size_t bytes_ = 0;
};

// One connection of a frame. The texts are views: into the frame's arena
// (ConnSnapshot::Texts) for frames from the feed, else into storage the
// builder keeps alive for as long as the entry is used.
struct ConnEntry {
  std::string_view ID;
  std::string_view Host;
  std::string_view SniffHost;
  std::string_view PortID;
  int64_t Download = 0;
  int64_t Upload = 0;
  std::span<const std::string_view> Chains;
  std::string_view Rule;
  std::string_view RulePayload;
  // The destination address when the client gave one instead of a name.
  std::string_view DestinationIP;
  // The port the connection came from on the core's side (the edge's end of
  // its connection to the core); 0 when the core did not say.
  uint16_t SourcePort = 0;

  // Reject first, then upstream, resource, direct; "unknown" when nothing classifies.
  // A model::Route value.
  std::string Route() const;
  // SniffHost when known, else Host.
  std::string_view EffectiveHost() const { return SniffHost.empty() ? Host : SniffHost; }
  // EffectiveHost, or the destination address when there is no name: what
  // the statistics count a connection under.
  std::string_view StatsHost() const {
    std::string_view h = EffectiveHost();
    return h.empty() ? DestinationIP : h;
  }
};

// Route class of one chain name, or empty text when it names none.
std::string_view classifyChain(std::string_view name);

// One frame: its entries and the texts they point to. Move-only.
struct ConnSnapshot {
  int64_t At = 0;
  std::vector<ConnEntry> Entries;
  TextArena Texts;
  // The core's own byte counters over every connection since it started
  // (closed ones included); -1 when the message did not carry them.
  int64_t UploadTotal = -1;
  int64_t DownloadTotal = -1;
};

}  // namespace model
