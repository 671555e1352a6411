// Saturating arithmetic on the session engine's instants (wall-clock milliseconds since the epoch) and durations
// (seconds): a sum or product past the type's range stays at its maximum instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace tallowen::session {

inline constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
inline constexpr uint32_t kMaxU32 = std::numeric_limits<uint32_t>::max();

inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

inline uint64_t seconds_to_ms(uint64_t seconds) { return seconds > kMaxU64 / 1000 ? kMaxU64 : seconds * 1000; }

// Whole seconds from now until a later instant, rounded up; 0 when it is not later.
inline uint64_t seconds_until(uint64_t instant, uint64_t now) {
  if (instant <= now) return 0;
  const uint64_t difference = instant - now;
  return difference / 1000 + (difference % 1000 != 0 ? 1 : 0);
}

inline uint32_t clamp_u32(uint64_t value) { return value > kMaxU32 ? kMaxU32 : static_cast<uint32_t>(value); }

}  // namespace tallowen::session
