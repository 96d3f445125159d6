// Decodes arbitrary bodies into the entity records the panel accepts, runs the
// panel's checks on them and requires that encoding is stable: what we write
// for a decoded record decodes back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_read.h"
#include "server/entity.h"

namespace {

template <class T>
void roundTrip(std::string_view in) {
  T rec{};
  if (!common::DecodeJSON(in, rec)) return;
  std::string once = common::ToJSON(rec);
  T again{};
  if (!common::DecodeJSON(once, again)) __builtin_trap();
  if (common::ToJSON(again) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  roundTrip<model::Upstream>(in);
  roundTrip<model::RuleProfile>(in);
  roundTrip<model::DomainRule>(in);
  roundTrip<model::WhitelistIP>(in);
  roundTrip<model::ResourceProxy>(in);
  model::Port p;
  if (common::DecodeJSON(in, p)) {
    roundTrip<model::Port>(in);
    (void)server::validatePort({{22, "SSH"}}, p);
  }
  model::DomainRule d;
  if (common::DecodeJSON(in, d)) (void)server::validateRulePattern(d.Pattern, d.Kind);
  return 0;
}
