#include "platform/lock_order.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tallowen::platform {

namespace {

#ifndef NDEBUG
// The ranks this thread holds, in the order taken.
thread_local std::vector<LockRank> held_ranks;
#endif

}  // namespace

std::string_view lock_rank_name(LockRank rank) {
  switch (rank) {
    case LockRank::study_room: return "study-room lock";
    case LockRank::session: return "session mutex";
    case LockRank::auth: return "AUTH_LOCK";
    case LockRank::database: return "database lock";
  }
  return "unknown lock";
}

void note_lock_wanted([[maybe_unused]] LockRank rank) {
#ifndef NDEBUG
  const auto later = std::find_if(held_ranks.begin(), held_ranks.end(), [&](LockRank held) { return held > rank; });
  if (later != held_ranks.end()) {
    std::fprintf(stderr, "lock order violated: waiting for the %s while holding the %s\n",
                 lock_rank_name(rank).data(), lock_rank_name(*later).data());
    std::fflush(stderr);
    std::abort();
  }
  held_ranks.push_back(rank);
#endif
}

void note_lock_held([[maybe_unused]] LockRank rank) {
#ifndef NDEBUG
  held_ranks.push_back(rank);
#endif
}

void note_lock_released([[maybe_unused]] LockRank rank) {
#ifndef NDEBUG
  const auto last = std::find(held_ranks.rbegin(), held_ranks.rend(), rank);
  if (last != held_ranks.rend()) held_ranks.erase(std::next(last).base());
#endif
}

}  // namespace tallowen::platform
