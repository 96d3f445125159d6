// The /connections decoder: simdjson's on-demand parser, the only translation
// unit that sees simdjson.h. A message lists every open connection once a
// second (about 600 bytes each, 30 MB at 50,000 connections); on demand we
// touch only the nine fields the telemetry reads and skip the rest unparsed.
// The structural scan runs in the library with the best kernel for the CPU
// found at run time; the navigation compiled here is plain scalar code.
#include <simdjson.h>

#include <limits>
#include <utility>

#include "mihomo/feedmsg.h"

namespace mihomo {

namespace {

namespace od = simdjson::ondemand;

core::Error Bad(std::string_view why) { return core::Errorf("decode feed message: {}", why); }

core::Error Bad(simdjson::error_code ec) { return Bad(simdjson::error_message(ec)); }

// Keys are compared as written: the core never escapes the plain ASCII
// names it uses, and an escaped spelling counts as an unknown key.
bool KeyIs(const od::raw_json_string& k, std::string_view name) { return k.unsafe_is_equal(name); }

// Counters as a signed 64-bit number: a larger one saturates, a fraction is
// cut off. Other JSON types leave the counter alone.
simdjson::error_code Counter(od::value v, int64_t& out) {
  od::json_type t;
  if (auto ec = v.type().get(t)) return ec;
  if (t != od::json_type::number) return simdjson::SUCCESS;
  od::number n;
  if (auto ec = v.get_number().get(n)) return ec;
  switch (n.get_number_type()) {
    case od::number_type::signed_integer:
      out = n.get_int64();
      break;
    case od::number_type::unsigned_integer:
      out = std::numeric_limits<int64_t>::max();
      break;
    case od::number_type::floating_point_number: {
      const double d = n.get_double();
      constexpr double kMax = 9.2233720368547748e18;  // 2^63
      out = d >= kMax ? std::numeric_limits<int64_t>::max()
            : d <= -kMax ? std::numeric_limits<int64_t>::min()
                         : static_cast<int64_t>(d);
      break;
    }
  }
  return simdjson::SUCCESS;
}

// A string field; other JSON types leave `out` alone.
simdjson::error_code Text(od::value v, std::string& out) {
  od::json_type t;
  if (auto ec = v.type().get(t)) return ec;
  if (t != od::json_type::string) return simdjson::SUCCESS;
  std::string_view s;
  if (auto ec = v.get_string().get(s)) return ec;
  out.assign(s);
  return simdjson::SUCCESS;
}

simdjson::error_code Chains(od::value v, std::vector<std::string>& out) {
  od::json_type t;
  if (auto ec = v.type().get(t)) return ec;
  if (t != od::json_type::array) return simdjson::SUCCESS;
  od::array arr;
  if (auto ec = v.get_array().get(arr)) return ec;
  for (auto el : arr) {
    od::value cv;
    if (auto ec = std::move(el).get(cv)) return ec;
    od::json_type ct;
    if (auto ec = cv.type().get(ct)) return ec;
    if (ct != od::json_type::string) continue;
    std::string_view s;
    if (auto ec = cv.get_string().get(s)) return ec;
    out.emplace_back(s);
  }
  return simdjson::SUCCESS;
}

simdjson::error_code Metadata(od::value v, ConnMeta& m) {
  od::json_type t;
  if (auto ec = v.type().get(t)) return ec;
  if (t != od::json_type::object) return simdjson::SUCCESS;
  od::object obj;
  if (auto ec = v.get_object().get(obj)) return ec;
  for (auto f : obj) {
    od::field field;
    if (auto ec = std::move(f).get(field)) return ec;
    const od::raw_json_string k = field.key();
    std::string* dst = nullptr;
    if (KeyIs(k, "host")) dst = &m.Host;
    else if (KeyIs(k, "sniffHost")) dst = &m.SniffHost;
    else if (KeyIs(k, "inboundUser")) dst = &m.InboundUser;
    else if (KeyIs(k, "inboundName")) dst = &m.InboundName;
    if (dst == nullptr) continue;
    if (auto ec = Text(field.value(), *dst)) return ec;
  }
  return simdjson::SUCCESS;
}

simdjson::error_code Connection(od::object obj, ConnRaw& c) {
  for (auto f : obj) {
    od::field field;
    if (auto ec = std::move(f).get(field)) return ec;
    const od::raw_json_string k = field.key();
    simdjson::error_code ec = simdjson::SUCCESS;
    if (KeyIs(k, "id")) ec = Text(field.value(), c.ID);
    else if (KeyIs(k, "upload")) ec = Counter(field.value(), c.Upload);
    else if (KeyIs(k, "download")) ec = Counter(field.value(), c.Download);
    else if (KeyIs(k, "chains")) ec = Chains(field.value(), c.Chains);
    else if (KeyIs(k, "rule")) ec = Text(field.value(), c.Rule);
    else if (KeyIs(k, "rulePayload")) ec = Text(field.value(), c.RulePayload);
    else if (KeyIs(k, "metadata")) ec = Metadata(field.value(), c.Metadata);
    if (ec) return ec;
  }
  return simdjson::SUCCESS;
}

core::Result<void> List(od::value v, std::vector<ConnRaw>& out) {
  od::array arr;
  if (auto ec = v.get_array().get(arr)) return core::Fail(Bad(ec));
  for (auto el : arr) {
    od::value cv;
    if (auto ec = std::move(el).get(cv)) return core::Fail(Bad(ec));
    od::json_type t;
    if (auto ec = cv.type().get(t)) return core::Fail(Bad(ec));
    if (t != od::json_type::object) return core::Fail(Bad("connection is not an object"));
    od::object obj;
    if (auto ec = cv.get_object().get(obj)) return core::Fail(Bad(ec));
    if (auto ec = Connection(obj, out.emplace_back())) return core::Fail(Bad(ec));
  }
  return {};
}

}  // namespace

core::Result<std::vector<ConnRaw>> ParseConnectionsMsg(std::string_view text, size_t readable) {
  // One parser per thread keeps its index buffers from message to message.
  thread_local od::parser parser;
  simdjson::padded_string copy;
  od::document doc;
  simdjson::error_code ec;
  if (readable >= text.size() + simdjson::SIMDJSON_PADDING) {
    ec = parser.iterate(text.data(), text.size(), readable).get(doc);
  } else {
    copy = simdjson::padded_string(text);
    ec = parser.iterate(copy).get(doc);
  }
  if (ec) return core::Fail(Bad(ec));
  od::json_type t;
  if (auto e = doc.type().get(t)) return core::Fail(Bad(e));
  if (t != od::json_type::object) return core::Fail(Bad("not a JSON object"));
  od::object root;
  if (auto e = doc.get_object().get(root)) return core::Fail(Bad(e));

  std::vector<ConnRaw> out;
  // A connection takes 400-600 bytes of JSON; reserving avoids regrowing a
  // large vector while the list is read.
  out.reserve(text.size() / 400 + 1);
  for (auto f : root) {
    od::field field;
    if (auto e = std::move(f).get(field)) return core::Fail(Bad(e));
    if (!KeyIs(field.key(), "connections")) continue;
    od::value v = field.value();
    if (auto e = v.type().get(t)) return core::Fail(Bad(e));
    if (t == od::json_type::object) return core::Fail(Bad("connections is not a list"));
    if (t != od::json_type::array) continue;  // null: nothing is open
    if (auto r = List(v, out); !r) return core::Fail(r.error());
  }
  return out;
}

}  // namespace mihomo
