// The connection-list decoder the service used before the simdjson one: a
// Boost.JSON token handler. Kept only so that the differential test can
// hold the new decoder to the same results on recorded feed messages.
#include "reference_feed.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

namespace mihomo_test {

namespace json = boost::json;

namespace {

// Streaming decoder for /connections messages: fills ConnRaw records as the
// tokens arrive, skipping every key we do not use, so a 10,000-connection
// message never becomes a DOM. Depths: 1 message, 2 the list, 3 one
// connection, 4 its chains or metadata.
class ConnHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::vector<ConnRaw> out;
  std::string err;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  // Objects and arrays share one depth count, raised before the checks, so each check sees the
  // depth of the container being opened: in {"connections":[{"metadata":{ the four openings give
  // 1, 2, 3 and 4. For a member of an object, key_ still holds the key that introduced it.
  bool on_object_begin(boost::system::error_code& ec) {
    ++depth_;
    if (depth_ == 3 && in_list_) {
      // The pointer into out stays valid while this connection is open, since the vector grows
      // only here and cur_ is replaced at once.
      cur_ = &out.emplace_back();
    } else if (depth_ == 4 && cur_ != nullptr && key_ == "metadata") {
      in_meta_ = true;
    } else if (depth_ == 2 && key_ == "connections") {
      return Fail(ec, "connections is not a list");
    }
    return true;
  }
  // The checks come before the decrement, so depth_ is still that of the closing object. Clearing
  // cur_ at 3 makes String and Number drop whatever follows until the next connection opens.
  bool on_object_end(std::size_t, boost::system::error_code&) {
    if (depth_ == 4) in_meta_ = false;
    if (depth_ == 3) cur_ = nullptr;
    --depth_;
    return true;
  }
  bool on_array_begin(boost::system::error_code& ec) {
    ++depth_;
    if (depth_ == 1) return Fail(ec, "not a JSON object");
    if (depth_ == 2 && key_ == "connections") {
      in_list_ = true;
    } else if (depth_ == 3 && in_list_) {
      return Fail(ec, "connection is not an object");
    } else if (depth_ == 4 && cur_ != nullptr && key_ == "chains") {
      in_chains_ = true;
    }
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    if (depth_ == 4) in_chains_ = false;
    if (depth_ == 2) in_list_ = false;
    --depth_;
    return true;
  }
  // A key may come in pieces. key_partial_ says that key_ already holds the start of the current
  // one, so only the first piece clears the old key: "up" then "load" ends as "upload". on_key
  // takes the last piece and resets the flag; without that the next key would be appended to this
  // one.
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    if (!key_partial_) key_.clear();
    key_partial_ = true;
    key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    if (!key_partial_) key_.clear();
    key_partial_ = false;
    key_.append(s);
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    str_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code& ec) {
    std::string_view v = s;
    if (!str_.empty()) {
      str_.append(s);
      v = str_;
    }
    // String returns void, so the comma supplies true; it runs only if Scalar accepts the
    // position. str_ is cleared only afterwards because v may point into it.
    bool ok = Scalar(ec) && (String(v), true);
    str_.clear();
    return ok;
  }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t v, std::string_view, boost::system::error_code& ec) {
    if (!Scalar(ec)) return false;
    Number(v);
    return true;
  }
  bool on_uint64(uint64_t v, std::string_view, boost::system::error_code& ec) {
    if (!Scalar(ec)) return false;
    // The fields are signed: 9223372036854775808 is stored as INT64_MAX, where a plain cast would
    // make it negative.
    Number(v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v));
    return true;
  }
  bool on_double(double v, std::string_view, boost::system::error_code& ec) {
    if (!Scalar(ec)) return false;
    Number(static_cast<int64_t>(v));
    return true;
  }
  // Booleans and nulls are checked for position but store nothing, so "upload": null leaves the
  // field as it was.
  bool on_bool(bool, boost::system::error_code& ec) { return Scalar(ec); }
  bool on_null(boost::system::error_code& ec) { return Scalar(ec); }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  bool Fail(boost::system::error_code& ec, const char* why) {
    err = why;
    ec = boost::json::error::syntax;
    return false;
  }
  // Checks where a scalar appears: never as the whole message, and inside
  // the list only as part of a connection ("connections": null is fine).
  bool Scalar(boost::system::error_code& ec) {
    if (depth_ == 0) return Fail(ec, "not a JSON object");
    if (depth_ == 2 && in_list_) return Fail(ec, "connection is not an object");
    return true;
  }
  // depth_ picks the group of fields and key_ the field; a string at another depth, or in another
  // container at depth 4, is dropped. With repeated keys assign lets the last one win, while a
  // repeated chains list adds to the first.
  void String(std::string_view v) {
    if (cur_ == nullptr) return;
    if (depth_ == 3) {
      if (key_ == "id") cur_->ID.assign(v);
      else if (key_ == "rule") cur_->Rule.assign(v);
      else if (key_ == "rulePayload") cur_->RulePayload.assign(v);
    } else if (depth_ == 4 && in_chains_) {
      cur_->Chains.emplace_back(v);
    } else if (depth_ == 4 && in_meta_) {
      if (key_ == "host") cur_->Metadata.Host.assign(v);
      else if (key_ == "sniffHost") cur_->Metadata.SniffHost.assign(v);
      else if (key_ == "inboundUser") cur_->Metadata.InboundUser.assign(v);
      else if (key_ == "inboundName") cur_->Metadata.InboundName.assign(v);
      else if (key_ == "destinationIP") cur_->Metadata.DestinationIP.assign(v);
    }
  }
  // Only numbers directly in a connection count; an "upload" inside metadata has depth 4 and is
  // ignored.
  void Number(int64_t v) {
    if (cur_ == nullptr || depth_ != 3) return;
    if (key_ == "upload") cur_->Upload = v;
    else if (key_ == "download") cur_->Download = v;
  }

  int depth_ = 0;
  bool in_list_ = false;
  bool in_chains_ = false;
  bool in_meta_ = false;
  bool key_partial_ = false;
  std::string key_;
  std::string str_;
  ConnRaw* cur_ = nullptr;
};

}  // namespace

core::Result<std::vector<ConnRaw>> ReferenceParseConnectionsMsg(std::string_view text) {
  json::parse_options opt;
  opt.max_depth = 64;
  json::basic_parser<ConnHandler> p(opt);
  // A connection takes 400-600 bytes of JSON; reserving avoids regrowing a
  // large vector while tokens stream in.
  p.handler().out.reserve(text.size() / 400 + 1);
  boost::system::error_code ec;
  // The false says that no more input follows, so a message cut short ends in an error rather than
  // a wait for the rest.
  p.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    // A reason left by Fail goes first, as the ec it sets says no more than "syntax error".
    if (!p.handler().err.empty()) return core::Failf("decode feed message: {}", p.handler().err);
    return core::Failf("decode feed message: {}", ec.message());
  }
  // out belongs to the parser's handler, not to this function, so without the move the whole list
  // would be copied.
  return std::move(p.handler().out);
}

model::ConnSnapshot ToFrame(const std::vector<ConnRaw>& conns, mihomo::PortAttribution attribution) {
  model::ConnSnapshot f;
  f.Entries.reserve(conns.size());
  std::vector<std::string_view> chains;
  for (const auto& c : conns) {
    model::ConnEntry e;
    e.PortID = f.Texts.Keep(
        mihomo::PortIdentity(c.Metadata.InboundUser, c.Metadata.InboundName, attribution));
    e.ID = f.Texts.Keep(c.ID);
    e.Host = f.Texts.Keep(c.Metadata.Host);
    e.SniffHost = f.Texts.Keep(c.Metadata.SniffHost);
    e.DestinationIP = f.Texts.Keep(c.Metadata.DestinationIP);
    e.SourcePort = c.Metadata.SourcePort;
    e.Download = c.Download;
    e.Upload = c.Upload;
    // A scratch list of views into c.Chains, refilled for each connection; c outlives the KeepList
    // call that reads them.
    chains.assign(c.Chains.begin(), c.Chains.end());
    e.Chains = f.Texts.KeepList(chains);
    e.Rule = f.Texts.Keep(c.Rule);
    e.RulePayload = f.Texts.Keep(c.RulePayload);
    f.Entries.push_back(e);
  }
  return f;
}

}  // namespace mihomo_test
