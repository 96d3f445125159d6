/*
 * Reads traffic counters out of a feed message and picks the port identity of a connection.
 * ParseTrafficMsg accepts only a JSON object and treats odd counter values leniently through
 * intOf.
 */
#include "mihomo/feedmsg.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

namespace mihomo {

namespace json = boost::json;

namespace {

// A missing key or a value that is not a number counts as 0. Integers above the signed range are
// capped: 9223372036854775808 becomes INT64_MAX.
int64_t intOf(const json::value* v) {
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    uint64_t u = v->get_uint64();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return 0;
}

core::Result<json::value> parseValue(std::string_view text, json::storage_ptr sp) {
  boost::system::error_code ec;
  json::parse_options opt;
  opt.max_depth = 64;
  json::value v = json::parse(text, ec, std::move(sp), opt);
  if (ec) return core::Failf("decode feed message: {}", ec.message());
  if (!v.is_object()) return core::Failf("decode feed message: not a JSON object");
  return v;
}

}  // namespace

// The result is a view into one of the arguments, so it is valid only while that text lives.
std::string_view PortIdentity(std::string_view inbound_user, std::string_view inbound_name,
                              PortAttribution attribution) {
  auto portLike = [](std::string_view s) { return s.size() >= 5 && s.starts_with("port-"); };
  if (attribution == PortAttribution::kUserThenName && portLike(inbound_user)) return inbound_user;
  if (portLike(inbound_name)) return inbound_name;
  return {};
}

core::Result<TrafficMsg> ParseTrafficMsg(std::string_view text) {
  auto v = parseValue(text, {});
  if (!v) return core::Fail(v.error());
  const auto& o = v->get_object();
  // A message with only "up":5 gives 5 and 0.
  return TrafficMsg{intOf(o.if_contains("up")), intOf(o.if_contains("down"))};
}

}  // namespace mihomo
