// The service's orders on a full disk: a small tmpfs mounted over the ProgramData folder (the tests run as
// root) is filled, so that the state file cannot be written.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bin/tallowen-blocker/enforcement_store.hpp"
#include "bin/tallowen-blocker/pipe_server.hpp"
#include "bin/tallowen-blocker/service_shared.hpp"
#include "bin/tallowen-blocker/tick.hpp"
#include "blocker_env.hpp"
#include "quiet_tick.hpp"
#include "platform/clock.hpp"
#include "platform/fake/process_table.hpp"
#include "records/pipe.hpp"
#include "support/scoped_env.hpp"

namespace tallowen::blocker {
namespace {

using tallowen::records::AppEnforceEntry;
using tallowen::test::BlockerEnvironment;
using tallowen::test::without_self_check;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr uint64_t kDiskNow = 1'800'000'000'000;
constexpr uint32_t kDiskSender = 1000;

// A 64 KiB tmpfs over a folder while the object lives, and a filler file that takes all its space.
class SmallDisk {
 public:
  explicit SmallDisk(std::filesystem::path folder) : folder_(std::move(folder)) {
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
    error_ = errno;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  int error() const { return error_; }

  // Writes the filler until the disk refuses a byte more.
  void fill() {
    const int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(512, 'x');
    ssize_t written = 0;
    do {
      written = ::write(fd, chunk.data(), chunk.size());
    } while (written > 0);
    const int refused = errno;
    ::close(fd);
    ASSERT_EQ(refused, ENOSPC);
  }
  void free_space() { std::filesystem::remove(folder_ / "filler"); }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  int error_ = 0;
};

std::string set_apps_json(const std::vector<AppEnforceEntry>& orders) {
  std::string entries;
  for (const AppEnforceEntry& order : orders) {
    entries += (entries.empty() ? "" : ",") + tallowen::records::write_text(order);
  }
  return fmt::format(R"({{"SetApps":{{"entries":[{}]}}}})", entries);
}

std::string reply_text(const tallowen::records::Response& reply) { return tallowen::records::serialize_response(reply); }

AppEnforceEntry stamped(AppEnforceEntry order) {
  order.uid = kDiskSender;
  return order;
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.mounted()) {
      GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(disk_.error());
    }
  }

  std::string send(const std::vector<AppEnforceEntry>& orders) {
    return reply_text(answer_request(set_apps_json(orders), *shared_.store, {kDiskSender, 0}));
  }
  void pass() {
    clock_->advance_ms(1'000);
    run_pass(tick_, shared_, static_cast<uint64_t>(clock_->wall_ms()), processes_);
  }
  std::vector<AppEnforceEntry> in_force() {
    std::lock_guard lock(shared_.store->mutex);
    return shared_.store->store.entries;
  }

  BlockerEnvironment env_;
  SmallDisk disk_{env_.program_data()};
  std::shared_ptr<tallowen::platform::TestClock> clock_ =
      std::make_shared<tallowen::platform::TestClock>(static_cast<int64_t>(kDiskNow));
  ServiceShared shared_;
  TickState tick_ = without_self_check();
  tallowen::platform::FakeProcessTable processes_;
  tallowen::test::ScopedClock clock_guard_{clock_};
};

TEST_F(FullDisk, AnOrderIsAcknowledgedOnlyOnDiskStaysInForceAndIsSavedOnceThereIsRoom) {
  const AppEnforceEntry first{{"first-app"}, {}, 0, kDiskNow + 3'600'000, 1, false};
  ASSERT_EQ(send({first}), "\"Ok\"");
  ASSERT_EQ(load_enforcement().entries, std::vector<AppEnforceEntry>{stamped(first)});

  disk_.fill();
  // A hard lock sent while the disk is full: refused as unsaved, but in force at once.
  const AppEnforceEntry lock{{"locked-app"}, {}, 0, kDiskNow + 7'200'000, 2, true};
  const std::string refused = send({first, lock});
  EXPECT_THAT(refused, StartsWith("{\"Err\":\"could not save the order: "));
  EXPECT_THAT(refused, HasSubstr("No space left on device (os error 28)"));
  EXPECT_EQ(in_force(), (std::vector<AppEnforceEntry>{stamped(first), stamped(lock)}));
  processes_.processes = {{40, "locked-app", false, kDiskSender}};
  pass();
  EXPECT_EQ(processes_.terminated, std::vector<uint32_t>{40});
  // The same SetApps again changes nothing in memory but still is not on disk; the passes keep trying.
  EXPECT_THAT(send({first, lock}), StartsWith("{\"Err\":\"could not save the order: "));
  pass();
  EXPECT_EQ(load_enforcement().entries, std::vector<AppEnforceEntry>{stamped(first)});

  // Room again: the next pass writes the state file; a restart finds both orders.
  disk_.free_space();
  pass();
  EXPECT_EQ(load_enforcement().entries, (std::vector<AppEnforceEntry>{stamped(first), stamped(lock)}));
  EXPECT_EQ(env_.log_messages().back(), "persist enforcement recovered: the state file holds every order");
  EXPECT_EQ(send({first, lock}), "\"Ok\"");
}

TEST_F(FullDisk, TheSameSetAppsSentAgainIsSavedWhenThereIsRoomWithoutAPass) {
  disk_.fill();
  const AppEnforceEntry order{{"an-app"}, {"an.example"}, 0, kDiskNow + 3'600'000, 3, false};
  EXPECT_THAT(send({order}), StartsWith("{\"Err\":\"could not save the order: "));
  EXPECT_FALSE(std::filesystem::exists(sender_file_path(kDiskSender)));

  disk_.free_space();
  EXPECT_EQ(send({order}), "\"Ok\"");
  EXPECT_EQ(load_enforcement().entries, std::vector<AppEnforceEntry>{stamped(order)});
}

}  // namespace
}  // namespace tallowen::blocker
