/*
 * Sorts connections into route classes by their chain names and hands out arena memory for a
 * frame's texts. Views made here point into arena blocks, so they must not outlive the arena that
 * holds those blocks.
 */
#include "model/frame.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "model/model.h"

namespace model {

// REJECT matches as a prefix, so "REJECT-DROP" counts too, while DIRECT must match exactly; case
// matters throughout.
std::string_view classifyChain(std::string_view name) {
  if (name.starts_with("REJECT")) return kRouteReject;
  if (name.starts_with("up-")) return kRouteUpstream;
  if (name.starts_with("res-") || name.starts_with("resource-pool")) return kRouteResource;
  if (name == "DIRECT") return kRouteDirect;
  return {};
}

char* TextArena::alloc(size_t n, size_t align) {
  // Blocks of 32 KiB stay below the allocator's large-allocation threshold
  // and waste little at the end of a frame; a larger text gets its own.
  constexpr size_t kBlock = 32 * 1024;
  // Bytes to skip to reach the alignment: an address 5 past a multiple of 8 needs 3.
  const size_t pad = left_ == 0 ? 0 : (align - reinterpret_cast<uintptr_t>(at_) % align) % align;
  if (left_ < n + pad) {
    // The extra `align` bytes cover any padding, so the retry below always fits; the old block's
    // unused tail is abandoned.
    const size_t size = std::max(kBlock, n + align);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    at_ = blocks_.back().get();
    left_ = size;
    bytes_ += size;
    return alloc(n, align);
  }
  char* p = at_ + pad;
  at_ = p + n;
  left_ -= n + pad;
  return p;
}

std::span<const std::string_view> TextArena::KeepList(std::span<const std::string_view> items) {
  if (items.empty()) return {};
  auto* list = reinterpret_cast<std::string_view*>(
      alloc(items.size() * sizeof(std::string_view), alignof(std::string_view)));
  for (size_t i = 0; i < items.size(); ++i) new (&list[i]) std::string_view(Keep(items[i]));
  return {list, items.size()};
}

// A reject ends the scan wherever it stands; the other classes are ranked only after the whole
// chain is read, so DIRECT followed by "up-1" gives upstream.
std::string ConnEntry::Route() const {
  bool up = false, res = false, direct = false;
  for (const auto& c : Chains) {
    auto cls = classifyChain(c);
    if (cls == kRouteReject) return std::string(kRouteReject);
    up |= cls == kRouteUpstream;
    res |= cls == kRouteResource;
    direct |= cls == kRouteDirect;
  }
  if (up) return std::string(kRouteUpstream);
  if (res) return std::string(kRouteResource);
  if (direct) return std::string(kRouteDirect);
  return std::string(kRouteUnknown);
}

}  // namespace model
