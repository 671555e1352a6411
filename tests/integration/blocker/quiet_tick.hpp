// A tick state for in-process tests: the DNS layer's self-check would run on a thread of its own that outlives
// the test (its temporary root and log with it) and asks the machine's resolver, so it is not started.
#pragma once

#include "bin/tallowen-blocker/tick.hpp"

namespace tallowen::test {

inline blocker::TickState without_self_check() {
  blocker::TickState state;
  state.wildcard.start_self_check = [](dns::SelfCheckRequest) {};
  return state;
}

}  // namespace tallowen::test
