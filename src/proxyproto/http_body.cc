// Where an HTTP/1.x message body ends: the framing a head announces and a
// scanner that follows the body through a byte stream. The proxy forwards
// bodies unchanged; it only needs to know where the next message begins.
#include <limits>
#include <optional>

#include "common/text.h"
#include "proxyproto/http.h"

namespace proxyproto::http {
namespace {

// The count includes the CR but not the LF, and restarts with each line, so 4095 characters plus
// CR LF still pass.
constexpr size_t kMaxLine = 4096;  // chunk-size and trailer lines

// Every Transfer-Encoding value, in order, as one list.
std::vector<std::string> transferCodings(const std::vector<Header>& hs) {
  std::vector<std::string> out;
  for (const auto& h : hs) {
    if (!common::EqualFold(h.name, "Transfer-Encoding")) continue;
    std::string_view v = h.value;
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = common::TrimSpace(v.substr(0, comma));
      // Empty list items are dropped, so "gzip, Chunked," yields "gzip" and "chunked". Callers
      // compare the last item with a lower-case literal and rely on the folding done here.
      if (!item.empty()) out.push_back(common::ToLower(item));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

// The Content-Length all headers agree on; nullopt when there is none;
// false in `ok` for a malformed or disagreeing value.
std::optional<uint64_t> contentLength(const std::vector<Header>& hs, bool& ok) {
  ok = true;
  std::optional<uint64_t> len;
  for (const auto& h : hs) {
    if (!common::EqualFold(h.name, "Content-Length")) continue;
    std::string_view v = h.value;
    while (true) {
      size_t comma = v.find(',');
      std::string_view item = common::TrimSpace(v.substr(0, comma));
      uint64_t n = 0;
      // Nineteen digits stay below 2^64 (about 1.8e19), so the multiplication below cannot
      // overflow. Leading zeros count towards the limit, and an empty item, as in "5,", is
      // malformed here although transferCodings skips one.
      if (item.empty() || item.size() > 19) {
        ok = false;
        return std::nullopt;
      }
      for (char c : item) {
        if (c < '0' || c > '9') {
          ok = false;
          return std::nullopt;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      // Repeats are fine as long as they agree: "5, 5" gives 5, while "5, 6" fails, whether the
      // values share one header or come from two.
      if (len && *len != n) {
        ok = false;
        return std::nullopt;
      }
      len = n;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return len;
}

// Nothing is consumed, because the framing is derived from a head that has already been parsed.
Parsed<Framing> framed(Framing f) { return Done(f, 0); }

}  // namespace

Parsed<Framing> RequestFraming(const RequestHead& req) {
  auto codings = transferCodings(req.headers);
  bool ok = true;
  auto len = contentLength(req.headers, ok);
  // Checked before the codings, so a malformed length is an error even when the body is chunked.
  if (!ok) return Invalid<Framing>("malformed Content-Length");
  if (!codings.empty()) {
    // Only the last coding decides where the body ends: "gzip, chunked" is accepted, "chunked,
    // gzip" is not.
    if (codings.back() != "chunked") return Invalid<Framing>("unsupported transfer coding");
    if (len) return Invalid<Framing>("both Transfer-Encoding and Content-Length");
    return framed({Framing::kChunked, 0});
  }
  if (len && *len > 0) return framed({Framing::kLength, *len});
  return framed({});
}

Parsed<Framing> ResponseFraming(std::string_view method, const ResponseHead& resp) {
  if (method == "HEAD" || resp.status / 100 == 1 || resp.status == 204 || resp.status == 304) {
    return framed({});
  }
  auto codings = transferCodings(resp.headers);
  // A transfer coding settles the framing before Content-Length is looked at, whereas
  // RequestFraming refuses the combination.
  if (!codings.empty()) {
    if (codings.back() == "chunked") return framed({Framing::kChunked, 0});
    return framed({Framing::kUntilClose, 0});
  }
  bool ok = true;
  auto len = contentLength(resp.headers, ok);
  if (!ok) return Invalid<Framing>("malformed Content-Length");
  // A missing length and a length of 0 differ here: the first runs until the server closes, the
  // second means no body.
  if (!len) return framed({Framing::kUntilClose, 0});
  if (*len == 0) return framed({});
  return framed({Framing::kLength, *len});
}

// With no body or a length of 0 the scanner starts out complete, so Complete() can be asked before
// the first Feed.
BodyScanner::BodyScanner(Framing f) {
  switch (f.kind) {
    case Framing::kNone:
      state_ = State::kDone;
      break;
    case Framing::kLength:
      state_ = f.length > 0 ? State::kLength : State::kDone;
      left_ = f.length;
      break;
    case Framing::kUntilClose:
      state_ = State::kUntilClose;
      break;
    case Framing::kChunked:
      state_ = State::kSizeLine;
      break;
  }
}

// Progress is kept in the members, so the stream may be cut anywhere, even between a CR and its
// LF. A result smaller than in.size() means the body ended there and the rest belongs to the next
// message; once complete, further calls return 0.
int64_t BodyScanner::Feed(std::string_view in) {
  size_t i = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
  };
  // Ends a line when `c` is its LF; false (malformed) for a bare CR or LF.
  auto lineByte = [this](char c, bool& ended) {
    ended = false;
    if (c == '\n') {
      if (!line_cr_) return false;
      ended = true;
      line_cr_ = false;
      return true;
    }
    if (line_cr_) return false;  // CR not followed by LF
    line_cr_ = c == '\r';
    if (++line_len_ > kMaxLine) return false;
    return true;
  };
  while (i < in.size() && state_ != State::kDone) {
    switch (state_) {
      case State::kUntilClose:
        // This state is never left, so Complete() stays false and the caller has to take the
        // closing of the connection as the end.
        return static_cast<int64_t>(in.size());
      case State::kLength:
      case State::kData: {
        uint64_t take = std::min<uint64_t>(left_, in.size() - i);
        i += take;
        left_ -= take;
        if (left_ == 0) state_ = state_ == State::kLength ? State::kDone : State::kDataCRLF;
        break;
      }
      case State::kSizeLine: {
        char c = in[i++];
        bool ended = false;
        if (!lineByte(c, ended)) return -1;
        if (ended) {
          if (!size_digits_) return -1;
          line_len_ = 0;
          size_digits_ = size_ext_ = false;
          if (size_ == 0) {
            state_ = State::kTrailerLine;
          } else {
            left_ = size_;
            state_ = State::kData;
          }
          size_ = 0;
          break;
        }
        if (c == '\r') break;
        // Once an extension has begun, hex letters no longer count as digits: "5;a=b" remains size
        // 5.
        int d = size_ext_ ? -1 : hex(c);
        if (d >= 0) {
          // The shift would push out the top four bits. Sixteen significant hex digits fit, a
          // seventeenth is refused.
          if (size_ > (std::numeric_limits<uint64_t>::max() >> 4)) return -1;
          size_ = size_ << 4 | static_cast<uint64_t>(d);
          size_digits_ = true;
        } else {
          // Extensions (";name=value") or blanks may follow the digits.
          if (!size_digits_) return -1;
          size_ext_ = true;
        }
        break;
      }
      case State::kDataCRLF: {
        char c = in[i++];
        bool ended = false;
        if (!lineByte(c, ended)) return -1;
        if (ended) {
          if (line_len_ != 1) return -1;  // exactly CR LF behind the data
          line_len_ = 0;
          state_ = State::kSizeLine;
        } else if (c != '\r') {
          return -1;
        }
        break;
      }
      case State::kTrailerLine: {
        char c = in[i++];
        bool ended = false;
        if (!lineByte(c, ended)) return -1;
        if (ended) {
          // "0", CR LF, CR LF ends right after the size line, since the second line holds just its
          // CR. A line such as "X: y" counts 5 with its CR and keeps the scanner in this state.
          bool empty = line_len_ == 1;  // just the CR
          line_len_ = 0;
          if (empty) state_ = State::kDone;
        }
        break;
      }
      case State::kDone:
        break;
    }
  }
  return static_cast<int64_t>(i);
}

}  // namespace proxyproto::http
