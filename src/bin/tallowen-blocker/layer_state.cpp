#include "layer_state.hpp"

#include <algorithm>
#include <limits>

#include "platform/clock.hpp"

namespace tallowen::blocker {

namespace {

constexpr uint32_t kLongestDoubling = 6;
constexpr uint64_t kLongestPausePasses = 60;

}  // namespace

std::vector<std::string> sentinel_list() { return {std::string(kReconcileOnBoot)}; }

void LayerState::set_desired(const std::vector<std::string>& list) {
  if (list == desired) return;
  desired = list;
  attempts = 0;
  next_retry = 0;
  last_error.reset();
  no_retry = false;
  gave_up = false;
  repairs = 0;
  last_repair.reset();
}

bool LayerState::note_success(const std::vector<std::string>& list) {
  applied = list;
  attempts = 0;
  next_retry = 0;
  const bool was_failing = last_error.has_value();
  last_error.reset();
  return was_failing;
}

bool LayerState::note_failure(uint64_t now, std::string_view error, bool no_retry_until_change) {
  no_retry = no_retry_until_change;
  if (attempts < std::numeric_limits<uint32_t>::max()) ++attempts;
  const uint64_t doubled = uint64_t{1} << std::min(attempts - 1, kLongestDoubling);
  const uint64_t pause = std::min(doubled, kLongestPausePasses);
  next_retry = now + pause;
  if (last_error == error) return false;
  last_error = std::string(error);
  return true;
}

RepairVerdict LayerState::note_external_change(uint64_t now) {
  if (last_repair && (now > *last_repair ? now - *last_repair : 0) < kRepairSpacingPasses) {
    return RepairVerdict::Ignored;
  }
  if (repairs < std::numeric_limits<uint32_t>::max()) ++repairs;
  last_repair = now;
  applied = sentinel_list();
  if (repairs < kRepairsBeforeGivingUp) return RepairVerdict::Repair;
  gave_up = true;
  return RepairVerdict::GiveUp;
}

void LayerState::force_rewrite() { applied = sentinel_list(); }

uint64_t wall_clock_ms() { return tallowen::platform::clock().now_ms(); }

}  // namespace tallowen::blocker
