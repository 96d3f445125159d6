#include "mihomo/feedmsg.h"

#include <boost/json.hpp>

namespace mihomo {

namespace json = boost::json;

namespace {

int64_t Int(const json::value* v) {
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    uint64_t u = v->get_uint64();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return 0;
}

void Str(const json::object& o, std::string_view key, std::string& out) {
  if (const auto* v = o.if_contains(key); v && v->is_string()) {
    out.assign(v->get_string().data(), v->get_string().size());
  }
}

core::Result<json::value> Parse(std::string_view text, json::storage_ptr sp) {
  boost::system::error_code ec;
  json::parse_options opt;
  opt.max_depth = 64;
  json::value v = json::parse(text, ec, std::move(sp), opt);
  if (ec) return core::Failf("decode feed message: {}", ec.message());
  if (!v.is_object()) return core::Failf("decode feed message: not a JSON object");
  return v;
}

}  // namespace

core::Result<TrafficMsg> ParseTrafficMsg(std::string_view text) {
  auto v = Parse(text, {});
  if (!v) return core::Fail(v.error());
  const auto& o = v->get_object();
  return TrafficMsg{Int(o.if_contains("up")), Int(o.if_contains("down"))};
}

core::Result<std::vector<ConnRaw>> ParseConnectionsMsg(std::string_view text) {
  json::monotonic_resource mr;
  auto v = Parse(text, &mr);
  if (!v) return core::Fail(v.error());
  std::vector<ConnRaw> out;
  const auto* list = v->get_object().if_contains("connections");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return core::Failf("decode feed message: connections is not a list");
  out.reserve(list->get_array().size());
  for (const auto& item : list->get_array()) {
    if (!item.is_object()) return core::Failf("decode feed message: connection is not an object");
    const auto& o = item.get_object();
    ConnRaw c;
    Str(o, "id", c.ID);
    c.Upload = Int(o.if_contains("upload"));
    c.Download = Int(o.if_contains("download"));
    if (const auto* ch = o.if_contains("chains"); ch && ch->is_array()) {
      c.Chains.reserve(ch->get_array().size());
      for (const auto& s : ch->get_array()) {
        if (s.is_string()) c.Chains.emplace_back(s.get_string().data(), s.get_string().size());
      }
    }
    Str(o, "rule", c.Rule);
    Str(o, "rulePayload", c.RulePayload);
    if (const auto* m = o.if_contains("metadata"); m && m->is_object()) {
      const auto& mo = m->get_object();
      Str(mo, "host", c.Metadata.Host);
      Str(mo, "sniffHost", c.Metadata.SniffHost);
      Str(mo, "inboundUser", c.Metadata.InboundUser);
      Str(mo, "inboundName", c.Metadata.InboundName);
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace mihomo
