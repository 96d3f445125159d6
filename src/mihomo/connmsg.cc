// The /connections decoder: simdjson's on-demand parser, the only translation
// unit that sees simdjson.h. A message lists every open connection once a
// second (about 600 bytes each, 30 MB at 50,000 connections); on demand we
// touch only the nine fields the telemetry reads and skip the rest unparsed.
// The structural scan runs in the library with the best kernel for the CPU
// found at run time; the navigation compiled here is plain scalar code.
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "metrics/instruments.h"
#include "mihomo/feedmsg.h"

namespace mihomo {

namespace {

namespace od = simdjson::ondemand;

core::Error decodeError(std::string_view why) { return core::Errorf("decode feed message: {}", why); }

core::Error decodeError(simdjson::error_code ec) { return decodeError(simdjson::error_message(ec)); }

// Keys are compared as written: the core never escapes the plain ASCII
// names it uses, and an escaped spelling counts as an unknown key.
// Most keys differ from a wanted one in length or first byte, which settles
// it without a call to memcmp.
bool keyIs(const od::raw_json_string& k, std::string_view name) {
  const char* r = k.raw();
  return r[name.size()] == '"' && r[0] == name[0] &&
         std::memcmp(r + 1, name.data() + 1, name.size() - 1) == 0;
}

// Counters as a signed 64-bit number: a larger one saturates, a fraction is
// cut off. Other JSON types leave the counter alone.
simdjson::error_code readCounter(od::value v, int64_t& out) {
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

// Where decoded texts go: records of their own (std::string), or views kept
// in a frame's arena.
struct ToStrings {
  void put(std::string& dst, std::string_view s) const { dst.assign(s); }
  void putList(std::vector<std::string>& dst, std::span<const std::string_view> items) const {
    for (auto s : items) dst.emplace_back(s);
  }
};
struct ToArena {
  model::TextArena* arena;
  void put(std::string_view& dst, std::string_view s) const { dst = arena->Keep(s); }
  void putList(std::span<const std::string_view>& dst,
               std::span<const std::string_view> items) const {
    dst = arena->KeepList(items);
  }
};

// A port given as a number or as decimal text (the core sends text); other
// values, and numbers outside 1..65535, leave `out` alone.
simdjson::error_code readPort(od::value v, uint16_t& out) {
  od::json_type t;
  if (auto ec = v.type().get(t)) return ec;
  int64_t n = -1;
  if (t == od::json_type::number) {
    if (v.get_int64().get(n)) return simdjson::SUCCESS;
  } else if (t == od::json_type::string) {
    std::string_view s;
    if (auto ec = v.get_string().get(s)) return ec;
    if (s.empty() || s.size() > 5) return simdjson::SUCCESS;
    n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return simdjson::SUCCESS;
      n = n * 10 + (c - '0');
    }
  }
  if (n >= 1 && n <= 65535) out = static_cast<uint16_t>(n);
  return simdjson::SUCCESS;
}

// A string field; other JSON types leave `out` alone.
template <class Str, class Sink>
simdjson::error_code readText(od::value v, Str& out, const Sink& sink) {
  od::json_type t;
  if (auto ec = v.type().get(t)) return ec;
  if (t != od::json_type::string) return simdjson::SUCCESS;
  std::string_view s;
  if (auto ec = v.get_string().get(s)) return ec;
  sink.put(out, s);
  return simdjson::SUCCESS;
}

template <class List, class Sink>
simdjson::error_code readChains(od::value v, List& out, const Sink& sink) {
  od::json_type t;
  if (auto ec = v.type().get(t)) return ec;
  if (t != od::json_type::array) return simdjson::SUCCESS;
  od::array arr;
  if (auto ec = v.get_array().get(arr)) return ec;
  // The names stay in the parser's string buffer until the document ends.
  thread_local std::vector<std::string_view> names;
  names.clear();
  for (auto el : arr) {
    od::value cv;
    if (auto ec = std::move(el).get(cv)) return ec;
    od::json_type ct;
    if (auto ec = cv.type().get(ct)) return ec;
    if (ct != od::json_type::string) continue;
    std::string_view s;
    if (auto ec = cv.get_string().get(s)) return ec;
    names.push_back(s);
  }
  sink.putList(out, names);
  return simdjson::SUCCESS;
}

// Where one connection's fields go. The inbound names are read into strings
// of the caller's either way.
template <class Str, class List, class Sink>
struct Fields {
  Str* id;
  int64_t* upload;
  int64_t* download;
  List* chains;
  Str* rule;
  Str* rulePayload;
  Str* host;
  Str* sniffHost;
  std::string* inboundUser;
  std::string* inboundName;
  Str* destinationIP;
  uint16_t* sourcePort;
  Sink sink;
};

template <class F>
simdjson::error_code readMetadata(od::value v, const F& to) {
  od::json_type t;
  if (auto ec = v.type().get(t)) return ec;
  if (t != od::json_type::object) return simdjson::SUCCESS;
  od::object obj;
  if (auto ec = v.get_object().get(obj)) return ec;
  for (auto f : obj) {
    od::field field;
    if (auto ec = std::move(f).get(field)) return ec;
    const od::raw_json_string k = field.key();
    simdjson::error_code ec = simdjson::SUCCESS;
    if (keyIs(k, "host")) ec = readText(field.value(), *to.host, to.sink);
    else if (keyIs(k, "sniffHost")) ec = readText(field.value(), *to.sniffHost, to.sink);
    else if (keyIs(k, "inboundUser")) ec = readText(field.value(), *to.inboundUser, ToStrings{});
    else if (keyIs(k, "inboundName")) ec = readText(field.value(), *to.inboundName, ToStrings{});
    else if (keyIs(k, "destinationIP")) ec = readText(field.value(), *to.destinationIP, to.sink);
    else if (keyIs(k, "sourcePort")) ec = readPort(field.value(), *to.sourcePort);
    if (ec) return ec;
  }
  return simdjson::SUCCESS;
}

template <class F>
simdjson::error_code readConnection(od::object obj, const F& to) {
  for (auto f : obj) {
    od::field field;
    if (auto ec = std::move(f).get(field)) return ec;
    const od::raw_json_string k = field.key();
    simdjson::error_code ec = simdjson::SUCCESS;
    if (keyIs(k, "id")) ec = readText(field.value(), *to.id, to.sink);
    else if (keyIs(k, "upload")) ec = readCounter(field.value(), *to.upload);
    else if (keyIs(k, "download")) ec = readCounter(field.value(), *to.download);
    else if (keyIs(k, "chains")) ec = readChains(field.value(), *to.chains, to.sink);
    else if (keyIs(k, "rule")) ec = readText(field.value(), *to.rule, to.sink);
    else if (keyIs(k, "rulePayload")) ec = readText(field.value(), *to.rulePayload, to.sink);
    else if (keyIs(k, "metadata")) ec = readMetadata(field.value(), to);
    if (ec) return ec;
  }
  return simdjson::SUCCESS;
}

// Reads the elements of the connection list into `out`.
template <class Rec, class Bind, class Done>
core::Result<void> elements(od::array arr, std::vector<Rec>& out, Bind& bind, Done& done) {
  for (auto el : arr) {
    od::value cv;
    if (auto e = std::move(el).get(cv)) return core::Fail(decodeError(e));
    od::json_type t;
    if (auto e = cv.type().get(t)) return core::Fail(decodeError(e));
    if (t != od::json_type::object) return core::Fail(decodeError("connection is not an object"));
    od::object obj;
    if (auto e = cv.get_object().get(obj)) return core::Fail(decodeError(e));
    Rec& r = out.emplace_back();
    if (auto e = readConnection(obj, bind(r))) return core::Fail(decodeError(e));
    done(r);
  }
  return {};
}

// The core's own byte counters over all connections since it started; -1
// where the message leaves one out.
struct Totals {
  int64_t up = -1;
  int64_t down = -1;
};

// The whole message in one parse. `lists` counts the "connections" keys.
template <class Rec, class Bind, class Done>
core::Result<void> parseWhole(od::parser& parser, std::string_view text, size_t readable,
                              std::vector<Rec>& out, Bind& bind, Done& done, int* lists = nullptr,
                              Totals* totals = nullptr) {
  simdjson::padded_string copy;
  od::document doc;
  simdjson::error_code ec;
  if (readable >= text.size() + simdjson::SIMDJSON_PADDING) {
    ec = parser.iterate(text.data(), text.size(), readable).get(doc);
  } else {
    copy = simdjson::padded_string(text);
    ec = parser.iterate(copy).get(doc);
  }
  if (ec) return core::Fail(decodeError(ec));
  od::json_type t;
  if (auto e = doc.type().get(t)) return core::Fail(decodeError(e));
  if (t != od::json_type::object) return core::Fail(decodeError("not a JSON object"));
  od::object root;
  if (auto e = doc.get_object().get(root)) return core::Fail(decodeError(e));
  for (auto f : root) {
    od::field field;
    if (auto e = std::move(f).get(field)) return core::Fail(decodeError(e));
    if (totals != nullptr && keyIs(field.key(), "uploadTotal")) {
      if (readCounter(field.value(), totals->up)) totals->up = -1;
      continue;
    }
    if (totals != nullptr && keyIs(field.key(), "downloadTotal")) {
      if (readCounter(field.value(), totals->down)) totals->down = -1;
      continue;
    }
    if (!keyIs(field.key(), "connections")) continue;
    if (lists != nullptr) ++*lists;
    od::value v = field.value();
    if (auto e = v.type().get(t)) return core::Fail(decodeError(e));
    if (t == od::json_type::object) return core::Fail(decodeError("connections is not a list"));
    if (t != od::json_type::array) continue;  // null: nothing is open
    od::array arr;
    if (auto e = v.get_array().get(arr)) return core::Fail(decodeError(e));
    if (auto r = elements(arr, out, bind, done); !r) return r;
  }
  // A second value after the root would otherwise go unread, and a list
  // found in it by the windowed reader would count connections that a whole
  // parse ignores.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    return core::Fail(decodeError("text after the message"));
  }
  return {};
}

// Where the connection list of a message lies: its '[' and its ']'.
struct ListSpan {
  size_t open = 0;
  size_t close = 0;
};

// Whether `head` ends directly inside the message's root value, outside any
// string.
bool atRootLevel(std::string_view head) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') --depth;
  }
  return !inString && depth == 1;
}

// The byte sequence between two connections as the core writes them. An
// unescaped quote right after '{' opens a string, so wherever the sequence
// stands in valid JSON its '}', ',' and '{' are structure, never text.
constexpr std::string_view kBetween = R"(},{"id":)";
constexpr std::string_view kListKey = R"("connections":[)";

// The connection list's span when the message has the core's shape: one
// "connections" key of the root object holding a list, the rest of the
// message (all but the list's elements) valid. Anything else: nullopt, and
// the message is parsed whole.
template <class Rec, class Bind, class Done>
std::optional<ListSpan> findList(od::parser& parser, std::string_view text, std::vector<Rec>& out,
                                 Bind& bind, Done& done, Totals* totals) {
  const size_t key = text.find(kListKey);
  if (key == std::string_view::npos || !atRootLevel(text.substr(0, key))) return std::nullopt;
  ListSpan s{key + kListKey.size() - 1, text.rfind(']')};
  if (s.close == std::string_view::npos || s.close <= s.open) return std::nullopt;
  // The message with an empty list in place of this one.
  std::string outline;
  outline.reserve(s.open + 1 + text.size() - s.close);
  outline.append(text.substr(0, s.open + 1)).append(text.substr(s.close));
  int lists = 0;
  if (!parseWhole(parser, outline, 0, out, bind, done, &lists, totals) || lists != 1 ||
      !out.empty()) {
    out.clear();
    return std::nullopt;
  }
  return s;
}

// The list's elements a window at a time: each window ends between two
// connections and is parsed as a list of its own, so the parser's index
// (several bytes per input byte) stays the size of a window and in cache
// instead of growing with the message. False on anything unexpected; the
// caller then parses the message whole.
template <class Rec, class Bind, class Done>
bool parseWindows(od::parser& parser, std::string& scratch, std::string_view text, ListSpan s,
                  size_t window, std::vector<Rec>& out, Bind& bind, Done& done) {
  window = std::max<size_t>(window, 1);
  for (size_t at = s.open + 1;;) {
    size_t end = s.close, next = 0;
    if (s.close - at > window) {
      const size_t cut = text.find(kBetween, at + window - 1);
      if (cut != std::string_view::npos && cut < s.close) {
        end = cut + 1;
        next = cut + 2;
      }
    }
    const size_t n = end - at;
    scratch.resize(n + 2 + simdjson::SIMDJSON_PADDING);
    scratch[0] = '[';
    std::memcpy(scratch.data() + 1, text.data() + at, n);
    scratch[n + 1] = ']';
    od::document doc;
    od::array arr;
    if (parser.iterate(scratch.data(), n + 2, scratch.size()).get(doc) ||
        doc.get_array().get(arr) || !elements(arr, out, bind, done) ||
        doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {  // text after the list
      return false;
    }
    if (end == s.close) return true;
    at = next;
  }
}

// What a feed thread keeps between messages: a parser and a buffer sized for
// a window, released when a message needed far more.
struct Kept {
  od::parser parser;
  std::string scratch;
  void trim() {
    if (parser.capacity() > 4 * kConnListWindow) parser = od::parser();
    if (scratch.capacity() > 4 * kConnListWindow) std::string().swap(scratch);
  }
};

// The message's connection list as records: `bind` (record) gives a
// record's Fields, `done` (record) completes it once read.
template <class Rec, class Bind, class Done, class Reset>
core::Result<std::vector<Rec>> parseList(std::string_view text, size_t readable, size_t window,
                                         Bind bind, Done done, Reset reset,
                                         Totals* totals = nullptr) {
  thread_local Kept kept;
  std::vector<Rec> out;
  // A connection takes 500-700 bytes of JSON; reserving avoids regrowing a
  // large vector while the list is read.
  out.reserve(text.size() / 500 + 1);
  core::Result<void> r;
  if (text.size() <= window) {
    r = parseWhole(kept.parser, text, readable, out, bind, done, nullptr, totals);
  } else if (auto span = findList(kept.parser, text, out, bind, done, totals);
             span && parseWindows(kept.parser, kept.scratch, text, *span, window, out, bind, done)) {
    r = {};
  } else {
    // Not in the core's shape, or broken: one parse of the whole, whose
    // index is dropped again at once.
    out.clear();
    reset();
    od::parser whole;
    if (totals != nullptr) *totals = {};
    r = parseWhole(whole, text, readable, out, bind, done, nullptr, totals);
  }
  kept.trim();
  if (!r) return core::Fail(r.error());
  return out;
}

}  // namespace

core::Result<model::ConnSnapshot> ParseConnectionEntries(std::string_view text, size_t readable,
                                                         PortAttribution attribution,
                                                         size_t window) {
  // Every decoded message is timed, whatever way it leaves.
  struct Timed {
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    ~Timed() { metrics::Global().core_frame_decode.Observe(std::chrono::steady_clock::now() - t0); }
  } timed;
  using F = Fields<std::string_view, std::span<const std::string_view>, ToArena>;
  model::ConnSnapshot frame;
  // The inbound names only decide the port identity; they are read into
  // two buffers reused for every connection. Connections of one port
  // share its kept name.
  std::string user, name;
  std::string_view lastPort;
  Totals totals;
  auto r = parseList<model::ConnEntry>(
      text, readable, window,
      [&](model::ConnEntry& e) {
        user.clear();
        name.clear();
        return F{&e.ID,   &e.Upload,    &e.Download,  &e.Chains, &e.Rule,
                 &e.RulePayload, &e.Host, &e.SniffHost, &user,     &name,
                 &e.DestinationIP, &e.SourcePort, ToArena{&frame.Texts}};
      },
      [&](model::ConnEntry& e) {
        const std::string_view port = PortIdentity(user, name, attribution);
        if (port != lastPort) lastPort = frame.Texts.Keep(port);
        e.PortID = lastPort;
      },
      [&] {
        frame.Texts = model::TextArena();
        lastPort = {};
      },
      &totals);
  if (!r) return core::Fail(r.error());
  frame.Entries = std::move(*r);
  frame.UploadTotal = totals.up;
  frame.DownloadTotal = totals.down;
  return frame;
}

}  // namespace mihomo
