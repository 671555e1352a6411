// The service's request workers take the users in turn: a user with its limit of requests in work, or waiting
// for the one large request in work, never holds up another user's request, and keeps its place in turn.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bin/tallowen-blocker/enforcement_store.hpp"
#include "bin/tallowen-blocker/pipe_server.hpp"
#include "platform/pipe.hpp"

namespace tallowen::blocker {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Where each request's reply waits until the test lets it through: its request stays in work meanwhile.
class ReplyGates {
 public:
  // Notes the request as answered, then waits until its gate is open.
  void pass(const std::string& name) {
    std::unique_lock lock(mutex_);
    arrived_.push_back(name);
    changed_.notify_all();
    changed_.wait(lock, [&] { return all_open_ || open_.contains(name); });
  }
  void open(const std::string& name) {
    std::lock_guard lock(mutex_);
    open_.insert(name);
    changed_.notify_all();
  }
  void open_all() {
    std::lock_guard lock(mutex_);
    all_open_ = true;
    changed_.notify_all();
  }
  // The requests answered so far, in order, once there are `count` of them (at most 10 s later).
  std::vector<std::string> arrived(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_.size() >= count; });
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> arrived_;
  std::set<std::string> open_;
  bool all_open_ = false;
};

class GatedReplyStream final : public tallowen::platform::PipeStream {
 public:
  GatedReplyStream(ReplyGates& gates, std::string name) : gates_(gates), name_(std::move(name)) {}
  Result<std::size_t> read_some(std::span<char>) override { return std::size_t{0}; }
  Status write_all(std::string_view) override {
    gates_.pass(name_);
    return {};
  }
  std::optional<tallowen::platform::PeerCredentials> peer() const override { return std::nullopt; }
  void cancel() override {}

 private:
  ReplyGates& gates_;
  std::string name_;
};

class RequestTurns : public ::testing::Test {
 protected:
  void TearDown() override {
    gates_.open_all();
    workers_.shut_down();
  }

  // A Ping of `uid`, padded past the large requests' size when `large`.
  void send(uint32_t uid, const std::string& name, bool large = false) {
    tallowen::platform::ReceivedLine line;
    line.peer = {uid, 4242};
    line.bytes = "\"Ping\"";
    if (large) line.bytes.resize(kLargeRequestBytes + 1, ' ');
    line.stream = std::make_unique<GatedReplyStream>(gates_, name);
    workers_.on_line(std::move(line));
  }

  // Whether nothing but `expected` was answered, a moment after the last of them.
  bool only_answered(const std::vector<std::string>& expected) {
    if (gates_.arrived(expected.size()).size() < expected.size()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return gates_.arrived(0).size() == expected.size();
  }

  ReplyGates gates_;
  RequestWorkers workers_{std::make_shared<blocker::StoreCell>()};
};

TEST_F(RequestTurns, AUserWithItsLimitInWorkNeverHoldsUpAnotherUser) {
  for (int i = 0; i < 5; ++i) send(2001, "a" + std::to_string(i));
  send(2002, "b0");
  ASSERT_TRUE(only_answered({"a0", "a1", "b0"}));
  EXPECT_THAT(gates_.arrived(3), UnorderedElementsAre("a0", "a1", "b0"));
  // Each request of the first user that ends lets its next one in.
  gates_.open("a1");
  EXPECT_EQ(gates_.arrived(4).back(), "a2");
  // Root is not limited.
  for (int i = 0; i < 3; ++i) send(0, "r" + std::to_string(i));
  EXPECT_EQ(gates_.arrived(7).size(), 7u);
}

TEST_F(RequestTurns, OneLargeRequestIsInWorkAtATimeAndAUserWaitingForItKeepsItsTurn) {
  send(2001, "a-large-0", true);
  ASSERT_EQ(gates_.arrived(1).size(), 1u);
  send(2003, "c-large", true);
  send(2001, "a-large-1", true);
  send(2002, "b-small");
  // While the first is in work, the other large ones wait; the small one is answered.
  ASSERT_TRUE(only_answered({"a-large-0", "b-small"}));
  // The users waiting for it kept their places in turn: the next large one is the user's who waited first.
  gates_.open("a-large-0");
  gates_.open("b-small");
  ASSERT_TRUE(only_answered({"a-large-0", "b-small", "c-large"}));
  gates_.open("c-large");
  EXPECT_THAT(gates_.arrived(4), ElementsAre("a-large-0", "b-small", "c-large", "a-large-1"));
}

}  // namespace
}  // namespace tallowen::blocker
