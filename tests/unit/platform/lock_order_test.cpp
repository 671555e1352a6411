#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/lock_order.hpp"

namespace {

using tallowen::platform::LockRank;
using tallowen::platform::RankedMutex;

struct Locks {
  RankedMutex room{LockRank::study_room};
  RankedMutex session{LockRank::session};
  RankedMutex auth{LockRank::auth};
  RankedMutex database{LockRank::database};
};

TEST(LockOrder, TheOrderOfTheApplicationPasses) {
  Locks locks;
  {
    std::lock_guard room(locks.room);
    std::lock_guard session(locks.session);
    std::lock_guard auth(locks.auth);
    std::lock_guard database(locks.database);
  }
  {
    // Skipping ranks is allowed, and so is taking a lock again once the later one is released.
    std::lock_guard session(locks.session);
    { std::lock_guard database(locks.database); }
    std::lock_guard auth(locks.auth);
  }
  // Released ranks are forgotten: the database alone, then AUTH_LOCK alone.
  { std::lock_guard database(locks.database); }
  { std::lock_guard auth(locks.auth); }
}

TEST(LockOrder, EachThreadHasItsOwnRecord) {
  Locks locks;
  std::unique_lock database(locks.database);
  // Another thread holding nothing may take AUTH_LOCK while this one holds the database lock.
  std::thread([&] { std::lock_guard auth(locks.auth); }).join();
}

TEST(LockOrder, ATryLockNeverWaitsAndIsOnlyRecorded) {
  Locks locks;
  std::lock_guard database(locks.database);
  std::unique_lock auth(locks.auth, std::try_to_lock);
  EXPECT_TRUE(auth.owns_lock());
}

#ifndef NDEBUG
TEST(LockOrderDeathTest, AReversedPairAbortsNamingBoth) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    LockRank held;
    LockRank wanted;
    const char* message;
  };
  const Case cases[] = {
      {LockRank::database, LockRank::auth, "waiting for the AUTH_LOCK while holding the database lock"},
      {LockRank::auth, LockRank::session, "waiting for the session mutex while holding the AUTH_LOCK"},
      {LockRank::session, LockRank::study_room, "waiting for the study-room lock while holding the session mutex"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          RankedMutex held(c.held);
          RankedMutex wanted(c.wanted);
          std::lock_guard first(held);
          std::lock_guard second(wanted);
        },
        c.message);
  }
  // The order is checked against every lock held, not only the last one taken.
  EXPECT_DEATH(
      {
        Locks locks;
        std::lock_guard database(locks.database);
        std::unique_lock room(locks.room, std::try_to_lock);  // the last one taken ranks before AUTH_LOCK
        std::lock_guard auth(locks.auth);
      },
      "waiting for the AUTH_LOCK while holding the database lock");
}
#endif

}  // namespace
