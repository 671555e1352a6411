#include "bin/tallowen-account-service/focus_sounds.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace tallowen::account_service {

namespace {

struct Folder {
  std::string_view name;
  std::array<std::string_view, 8> slugs;  // the playable ones; empty entries unused
};

// The catalogue's playable sounds (pending ones answer 404, as a missing file would).
constexpr std::array<Folder, 6> kFolders{{
    {"1 - Coffee Shops", {"athens", "berlin", "brussels", "denver", "london", "los_angeles", "new_york"}},
    {"2 - Offices", {"hadden"}},
    {"3 - Nature",
     {"beach_haven", "big_meadows", "dunstable_cottage", "gem_lake", "gloucester_garden", "moraine_park"}},
    {"4 - Music", {"arc", "aurea", "claritas", "dulcis", "io", "lux", "mariposa"}},
    {"5 - Brain.fm", {"apex", "moon_cycles", "pando"}},
    {"6 - Pomodoro",
     {"aurea_pomodoro", "claritas_pomodoro", "dulcis_pomodoro", "lux_pomodoro", "mariposa_pomodoro",
      "sonora_pomodoro"}},
}};

constexpr uint32_t kRate = 22'050;
constexpr uint32_t kSeconds = 3;

void put_u32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

// A soft chord whose pitch depends on the sound's name; whole cycles per loop, so it repeats without a click.
std::string wav_loop(std::string_view seed) {
  uint32_t hash = 2'166'136'261u;
  for (char c : seed) hash = (hash ^ static_cast<uint8_t>(c)) * 16'777'619u;
  const double base = 110.0 + static_cast<double>(hash % 24) * 5.0;  // whole hertz: whole cycles in 3 s
  const uint32_t samples = kRate * kSeconds;
  std::string out;
  out.reserve(44 + samples * 2);
  out += "RIFF";
  put_u32(out, 36 + samples * 2);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, kRate);
  put_u32(out, kRate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, samples * 2);
  for (uint32_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double value = 0.12 * std::sin(2 * std::numbers::pi * base * t) +
                         0.06 * std::sin(2 * std::numbers::pi * base * 1.5 * t) +
                         0.04 * std::sin(2 * std::numbers::pi * base * 2 * t);
    put_u16(out, static_cast<uint16_t>(static_cast<int16_t>(std::lround(value * 32'767))));
  }
  return out;
}

}  // namespace

std::optional<std::string> focus_sound_loop(std::string_view path) {
  if (!path.starts_with(kSoundsPrefix)) return std::nullopt;
  path.remove_prefix(kSoundsPrefix.size());
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view folder = path.substr(0, slash);
  std::string_view file = path.substr(slash + 1);
  if (!file.ends_with(".mp3")) return std::nullopt;
  file.remove_suffix(4);
  for (const Folder& known : kFolders) {
    if (known.name != folder) continue;
    for (std::string_view slug : known.slugs) {
      if (!slug.empty() && slug == file) return wav_loop(path);
    }
  }
  return std::nullopt;
}

}  // namespace tallowen::account_service
