// One damaged byte in a text: replaced (by one of a set of bytes that matter to a JSON reader: quotes, brackets,
// commas, escapes, NUL, a byte that is not UTF-8, ...), removed, or a byte added before it. For the tests that
// check what a reader keeps of a damaged file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tallowen::test {

struct ByteDamage {
  enum class Kind { replaced, removed, added };
  Kind kind = Kind::replaced;
  std::size_t at = 0;  // the byte changed or removed, or the one the added byte stands before
  std::string text;    // the damaged text

  // Whether the bytes [begin, end) of the sound text are all still there, unchanged and together.
  bool leaves_intact(std::size_t begin, std::size_t end) const {
    if (kind == Kind::added) return at <= begin || at >= end;
    return at < begin || at >= end;
  }
  // Whether the damage can only cost the entry it falls in: a changed or missing byte (an added one can also
  // make a new piece between two entries).
  bool exact_count() const { return kind != Kind::added; }

  // "byte 812 replaced by 0x22 in: ...{"id":3,"hard":true}..." for a failure's message.
  std::string describe() const {
    static constexpr std::string_view kKinds[] = {"replaced by", "removed", "added"};
    std::string said = "byte " + std::to_string(at) + " " + std::string(kKinds[static_cast<int>(kind)]);
    if (kind != Kind::removed) {
      const auto byte = static_cast<unsigned char>(text[at]);
      said += " 0x" + std::string(1, "0123456789abcdef"[byte >> 4]) + std::string(1, "0123456789abcdef"[byte & 15]);
    }
    const std::size_t from = at < 30 ? 0 : at - 30;
    return said + " in: ..." + text.substr(from, 60) + "...";
  }
};

inline constexpr char kDamagingByteList[] = "\"{}[],:\\ x0-t\n\0\xff";
inline constexpr std::string_view kDamagingBytes{kDamagingByteList, sizeof kDamagingByteList - 1};

// The damages one byte can take: replaced by each of kDamagingBytes, removed, or a quote, a brace or a comma
// added before it.
inline constexpr std::size_t kDamageKinds = kDamagingBytes.size() + 4;

// The text with its byte `at` damaged the `kind`-th way (kind < kDamageKinds); none when that replacement would
// put back the same byte.
inline std::optional<ByteDamage> damage_byte(std::string_view text, std::size_t at, std::size_t kind) {
  std::string damaged(text);
  if (kind < kDamagingBytes.size()) {
    if (kDamagingBytes[kind] == text[at]) return std::nullopt;
    damaged[at] = kDamagingBytes[kind];
    return ByteDamage{ByteDamage::Kind::replaced, at, std::move(damaged)};
  }
  if (kind == kDamagingBytes.size()) {
    damaged.erase(at, 1);
    return ByteDamage{ByteDamage::Kind::removed, at, std::move(damaged)};
  }
  damaged.insert(at, 1, "\"{,"[kind - kDamagingBytes.size() - 1]);
  return ByteDamage{ByteDamage::Kind::added, at, std::move(damaged)};
}

// Damages each byte of the text in turn, each one way, the ways taken in turn along the text (so that every way
// meets every kind of place), and calls `visit` with each damaged text.
template <class Visit>
void for_each_byte_damage(std::string_view text, Visit visit) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (std::size_t kind = at % kDamageKinds;; kind = (kind + 1) % kDamageKinds) {
      if (std::optional<ByteDamage> damage = damage_byte(text, at, kind)) {
        visit(*damage);
        break;
      }
    }
  }
}

}  // namespace tallowen::test
