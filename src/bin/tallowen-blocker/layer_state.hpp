// The reconcile state of one enforcement layer (the hosts block, the DNS policy rules): what it should hold,
// what was last written, the growing pause after failed writes, which failure text was last logged, and how
// often a layer changed from outside was repaired. Times are pass numbers of the enforcement tick. Nothing
// here touches the system or the log; the results tell the tick what to log and whether to write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowen::blocker {

// A NUL byte followed by "reconcile-on-boot": equal to no host name or rule identity.
inline constexpr std::string_view kReconcileOnBoot{"\0reconcile-on-boot", 18};

// The one-entry list that differs from every desired list, so the first pass after a start always writes.
std::vector<std::string> sentinel_list();

enum class RepairVerdict {
  Repair,   // counted; the layer is rewritten on the next pass
  GiveUp,   // the third counted repair: rewritten one last time, read-back stops until the desired list changes
  Ignored,  // under 60 passes since the last counted repair; nothing changed
};

struct LayerState {
  std::vector<std::string> desired;
  std::vector<std::string> applied = sentinel_list();
  std::optional<std::string> last_error;
  uint32_t attempts = 0;   // consecutive failed writes, saturating
  uint64_t next_retry = 0;  // no write before this pass; 0 = no pause
  bool no_retry = false;    // the last failure asked not to retry until the desired list changes
  uint32_t repairs = 0;
  std::optional<uint64_t> last_repair;
  bool gave_up = false;

  // A different list (order matters) resets the failure, pause and repair bookkeeping; `applied` stays.
  void set_desired(const std::vector<std::string>& list);
  // Records a successful write of `list`; true when a failure was pending before.
  bool note_success(const std::vector<std::string>& list);
  // Records a failed write or read-back; the pause is min(2^min(attempts - 1, 6), 60) passes. True when the
  // error text differs from the one last logged.
  bool note_failure(uint64_t now, std::string_view error, bool no_retry_until_change);
  // Records that a read-back found the layer missing or altered.
  RepairVerdict note_external_change(uint64_t now);
  // Makes the next pass rewrite the layer although the desired list did not change.
  void force_rewrite();
};

inline constexpr uint64_t kRepairSpacingPasses = 60;
inline constexpr uint32_t kRepairsBeforeGivingUp = 3;

// The wall clock in milliseconds since the Unix epoch, 0 before it; the time of orders and blocked starts.
uint64_t wall_clock_ms();

}  // namespace tallowen::blocker
