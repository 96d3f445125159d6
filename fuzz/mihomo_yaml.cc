// Writes arbitrary text where the configuration writer puts texts (a
// mapping value and key, a sequence item, a provider entry) and reads the
// document back with yaml-cpp: it must always load, every text that is UTF-8
// must come back unchanged, and no scalar may span lines (the core reads
// provider files one line at a time). Text that is not UTF-8 must still
// give a UTF-8 document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "mihomo/generator.h"
#include "mihomo/yaml.h"

namespace {

// Strict UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? b : b & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool exact = ValidUTF8(text);

  const std::string scalar = mihomo::YamlScalar(text);
  Check(scalar.find_first_of("\r\n") == std::string::npos);

  // YAML caps a mapping key written on one line at 1024 characters; the
  // writer's keys are short names of ours, so only texts that fit are keys.
  const bool as_key = scalar.size() <= 1024;
  mihomo::YNode entry = mihomo::YNode::Map();
  entry.Set(as_key ? text : std::string("key"), mihomo::YNode::Str(text));
  mihomo::YNode items = mihomo::YNode::Seq();
  items.Push(mihomo::YNode::Str(text));
  items.Push(std::move(entry));
  mihomo::YNode doc = mihomo::YNode::Map();
  doc.Set("value", mihomo::YNode::Str(text));
  doc.Set("items", std::move(items));
  const std::string yaml = doc.Emit();
  Check(ValidUTF8(yaml));

  YAML::Node read;
  try {
    read = YAML::Load(yaml);
  } catch (const YAML::Exception&) {
    Check(false);
  }
  Check(read["value"].IsScalar());
  const YAML::Node m = read["items"][1];
  Check(m.IsMap() && m.size() == 1);
  if (exact) {
    Check(read["value"].Scalar() == text);
    Check(read["items"][0].Scalar() == text);
    if (as_key) Check(m.begin()->first.Scalar() == text);
    Check(m.begin()->second.Scalar() == text);
  }

  const std::string provider = mihomo::buildClassicalProvider({text});
  Check(provider == "payload:\n  - " + scalar + "\n");
  return 0;
}
