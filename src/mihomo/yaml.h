// A small block-style YAML writer for the core's configuration and rule files.
// Mappings keep the order their builder gives, so callers decide key order and
// equal input always gives equal bytes. Pure values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mihomo {

class YNode {
 public:
  enum class Kind { kRaw, kString, kSeq, kMap };

  static YNode Str(std::string_view s);
  static YNode Int(int64_t v);
  static YNode Bool(bool v);
  static YNode Seq() { return YNode(Kind::kSeq); }
  static YNode Map() { return YNode(Kind::kMap); }
  static YNode StrList(const std::vector<std::string>& items);

  // Sequence append / mapping insert (in call order).
  YNode& Push(YNode v);
  YNode& Set(std::string_view key, YNode v);

  Kind kind() const { return kind_; }
  bool Empty() const { return items_.empty() && entries_.empty(); }

  // The document text; always ends with a line feed.
  std::string Emit() const;

 private:
  explicit YNode(Kind k) : kind_(k) {}
  void emitValueAfterKey(std::string& out, int indent) const;
  void emitBlock(std::string& out, int indent, bool first_inline) const;

  Kind kind_;
  std::string scalar_;
  std::vector<YNode> items_;
  std::vector<std::pair<std::string, YNode>> entries_;
};

// The scalar as written: plain when unambiguous, otherwise double-quoted.
std::string YamlScalar(std::string_view s);

}  // namespace mihomo
