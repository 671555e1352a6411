// The priority-inheriting mutex: while a real-time thread waits for it, its holder runs at that priority.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/inheriting_mutex.hpp"
#include "platform/thread.hpp"

namespace tallowen::platform {
namespace {

using namespace std::chrono_literals;

// The calling thread's effective priority as the kernel reports it (the 18th field of its stat): 20 for an
// ordinary thread of nice 0, -2 at real-time priority 1.
int effective_priority() {
  std::ifstream stat("/proc/thread-self/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(line.substr(line.rfind(')') + 2));  // from the state, the third field
  std::string field;
  for (int index = 3; index <= 18; ++index) fields >> field;
  return std::stoi(field);
}

TEST(InheritingMutex, ItsHolderRunsAtThePriorityOfARealTimeThreadWaitingForIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "raising a thread to real time needs root";
  const int ordinary = effective_priority();
  ASSERT_GE(ordinary, 0);
  InheritingMutex mutex;
  std::unique_lock held(mutex);
  std::atomic<bool> raised = false, locked = false;
  std::jthread waiter([&] {
    raised = raise_to_real_time(0).has_value();
    std::lock_guard lock(mutex);
    locked = true;
  });

  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (effective_priority() != -2 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(raised);
  EXPECT_EQ(effective_priority(), -2);
  EXPECT_FALSE(locked);
  held.unlock();
  waiter.join();
  EXPECT_TRUE(locked);
  EXPECT_EQ(effective_priority(), ordinary);
}

}  // namespace
}  // namespace tallowen::platform
