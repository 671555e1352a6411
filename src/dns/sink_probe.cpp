#include "dns/sink_probe.hpp"

namespace tallowen::dns {

namespace {

constexpr std::string_view kProbePrefix = "ovprobe-";

std::optional<uint64_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint64_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint64_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint64_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> name_is_probe(std::string_view name) {
  const std::string_view label = name.substr(0, name.find('.'));
  if (label.size() != kProbeLabelLength || !label.starts_with(kProbePrefix)) return std::nullopt;
  uint64_t nonce = 0;
  for (const char c : label.substr(kProbePrefix.size())) {
    const std::optional<uint64_t> digit = hex_digit(c);
    if (!digit) return std::nullopt;
    nonce = (nonce << 4) | *digit;
  }
  if (nonce == 0) return std::nullopt;
  return nonce;
}

}  // namespace tallowen::dns
