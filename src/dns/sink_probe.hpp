// Self-check probe names as the sink resolver sees them: a first label "ovprobe-" followed by 16 hexadecimal
// digits carrying a non-zero nonce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tallowen::dns {

inline constexpr std::size_t kProbeLabelLength = 24;

// The nonce of a probe name; none for any other name and for the nonce 0.
std::optional<uint64_t> name_is_probe(std::string_view name);

}  // namespace tallowen::dns
