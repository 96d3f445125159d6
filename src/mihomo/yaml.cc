#include "mihomo/yaml.h"

#include <fmt/format.h>

#include "common/text.h"

namespace mihomo {

namespace {

bool plainChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '.': case ',': case '/': case '+': case '(': case ')': case '-':
    case '@': case '=': case ' ': case ':':
      return true;
    default:
      return false;
  }
}

bool needsQuotes(std::string_view s) {
  if (s.empty()) return true;
  unsigned char first = static_cast<unsigned char>(s.front());
  // Anything not starting with a letter may read as a number, an alias, a tag
  // or another indicator; quoting it is always safe.
  bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  if (!letter && !s.starts_with("./")) return true;
  if (s.back() == ' ' || s.back() == ':') return true;
  for (unsigned char c : s) {
    if (!plainChar(c)) return true;
  }
  if (s.find(": ") != std::string_view::npos) return true;
  static constexpr std::string_view kWords[] = {"y", "yes", "n", "no", "true", "false",
                                                "on", "off", "null"};
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  for (auto w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

}  // namespace

std::string YamlScalar(std::string_view s) {
  if (!needsQuotes(s)) return std::string(s);
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Readers refuse raw C1 controls and U+FFFE/U+FFFF, and fold the line
    // breaks U+0085, U+2028 and U+2029 into spaces; a BOM may be skipped.
    // Escaped, each reads back as itself. Bytes that are not UTF-8 cannot be
    // written at all and become U+FFFD, so the file still loads.
    auto d = common::DecodeUTF8(s, i);
    if (!d) {
      out += "\\uFFFD";
      ++i;
      continue;
    }
    char32_t cp = d->first;
    if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff ||
        cp == 0xfffe || cp == 0xffff) {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(cp));
    } else {
      out.append(s.substr(i, d->second));
    }
    i += d->second;
  }
  out.push_back('"');
  return out;
}

YNode YNode::Str(std::string_view s) {
  YNode n(Kind::kString);
  n.scalar_ = YamlScalar(s);
  return n;
}

YNode YNode::Int(int64_t v) {
  YNode n(Kind::kRaw);
  n.scalar_ = std::to_string(v);
  return n;
}

YNode YNode::Bool(bool v) {
  YNode n(Kind::kRaw);
  n.scalar_ = v ? "true" : "false";
  return n;
}

YNode YNode::StrList(const std::vector<std::string>& items) {
  YNode n = Seq();
  n.items_.reserve(items.size());
  for (const auto& s : items) n.items_.push_back(Str(s));
  return n;
}

YNode& YNode::Push(YNode v) {
  items_.push_back(std::move(v));
  return items_.back();
}

YNode& YNode::Set(std::string_view key, YNode v) {
  entries_.emplace_back(std::string(key), std::move(v));
  return entries_.back().second;
}

// Writes the value of "key:" (the key is already in `out`): scalars and empty
// collections on the same line, others as an indented block below.
void YNode::emitValueAfterKey(std::string& out, int indent) const {
  switch (kind_) {
    case Kind::kRaw:
    case Kind::kString:
      out += ' ';
      out += scalar_;
      out += '\n';
      return;
    case Kind::kSeq:
      if (items_.empty()) {
        out += " []\n";
        return;
      }
      out += '\n';
      emitBlock(out, indent + 2, false);
      return;
    case Kind::kMap:
      if (entries_.empty()) {
        out += " {}\n";
        return;
      }
      out += '\n';
      emitBlock(out, indent + 2, false);
      return;
  }
}

// Writes a non-empty collection at `indent`. With first_inline the first line
// continues a "- " already written by the enclosing sequence.
void YNode::emitBlock(std::string& out, int indent, bool first_inline) const {
  bool first = true;
  auto pad = [&] {
    if (!(first && first_inline)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
  };
  if (kind_ == Kind::kSeq) {
    for (const auto& it : items_) {
      pad();
      out += "- ";
      if (it.kind_ == Kind::kMap && !it.entries_.empty()) {
        it.emitBlock(out, indent + 2, true);
      } else if (it.kind_ == Kind::kSeq && !it.items_.empty()) {
        it.emitBlock(out, indent + 2, true);
      } else if (it.kind_ == Kind::kSeq) {
        out += "[]\n";
      } else if (it.kind_ == Kind::kMap) {
        out += "{}\n";
      } else {
        out += it.scalar_;
        out += '\n';
      }
    }
  } else {
    for (const auto& [k, v] : entries_) {
      pad();
      out += YamlScalar(k);
      out += ':';
      v.emitValueAfterKey(out, indent);
    }
  }
}

std::string YNode::Emit() const {
  std::string out;
  if (kind_ == Kind::kMap || kind_ == Kind::kSeq) {
    if (Empty()) return kind_ == Kind::kMap ? "{}\n" : "[]\n";
    emitBlock(out, 0, false);
  } else {
    out = scalar_ + "\n";
  }
  return out;
}

}  // namespace mihomo
