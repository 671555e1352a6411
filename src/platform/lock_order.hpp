// The application's lock order, checked in debug builds: study-room lock, session mutex, AUTH_LOCK, database.
// Each thread keeps the ranks it holds; taking a lock whose rank comes before one already held aborts the
// program with both ranks named, before it can deadlock. Release builds keep no record and check nothing.
#pragma once

#include <mutex>
#include <string_view>

namespace tallowen::platform {

enum class LockRank { study_room = 1, session = 2, auth = 3, database = 4 };

std::string_view lock_rank_name(LockRank rank);

// Called just before a lock of this rank is waited for (aborts on a wrong order) and once it is released.
// The check applies to waiting only: a lock taken without waiting cannot deadlock, so note_lock_held records it.
void note_lock_wanted(LockRank rank);
void note_lock_held(LockRank rank);
void note_lock_released(LockRank rank);

// A std::mutex that takes part in the order check; usable with std::lock_guard and std::unique_lock.
class RankedMutex {
 public:
  explicit RankedMutex(LockRank rank) : rank_(rank) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() {
    note_lock_wanted(rank_);
    mutex_.lock();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    note_lock_held(rank_);
    return true;
  }
  void unlock() {
    mutex_.unlock();
    note_lock_released(rank_);
  }

 private:
  LockRank rank_;
  std::mutex mutex_;
};

}  // namespace tallowen::platform
