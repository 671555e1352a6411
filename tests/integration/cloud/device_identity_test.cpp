// The device id kept in the local store: minted once, kept across calls, replaced only when it was minted on
// another machine.
#include <gtest/gtest.h>

#include "cloud/request.hpp"
#include "store/kv.hpp"
#include "support/cloud_test_env.hpp"
#include "support/log_capture.hpp"

namespace {

using tallowen::platform::LogLevel;

constexpr const char* kGuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

class DeviceIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = tallowen::store::open_db_at(":memory:");
    ASSERT_TRUE(opened) << opened.error();
    db.emplace(std::move(*opened));
    env.machine->guid = kGuid;
  }
  std::optional<std::string> stored_id() {
    return tallowen::store::load_device_id(tallowen::store::lock_db(*db).connection());
  }
  void store_raw(const nlohmann::json& value) {
    ASSERT_TRUE(tallowen::store::kv_set_json(tallowen::store::lock_db(*db).connection(), "device_id", value));
  }
  std::vector<std::string> warnings() const { return logs.messages(LogLevel::warn, "tallowen::cloud"); }

  tallowen::test::CloudTestEnv env;
  tallowen::test::LogCapture logs;
  std::optional<tallowen::store::Db> db;
};

TEST_F(DeviceIdentity, MintedOnceThenKept) {
  EXPECT_EQ(tallowen::cloud::device_identity(*db), "win-0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(stored_id(), "win-0F8FAD5B-D9CB-469F-A165-70867728950E");
  env.machine->volume_serial = 0x1234;  // other facts changing does not matter for a stored id
  EXPECT_EQ(tallowen::cloud::device_identity(*db), "win-0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(DeviceIdentity, ForeignGuidIdIsReMinted) {
  store_raw("win-11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(tallowen::cloud::device_identity(*db), "win-0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(stored_id(), "win-0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "device id win-11111111-2222-3333-4444-555555555555 is not this machine's — re-minting"}));
}

TEST_F(DeviceIdentity, KeptIdsOfEveryOtherKind) {
  for (const std::string id : {"win-0f8fad5b-d9cb-469f-a165-70867728950e", "win-unidentified",
                               "win-1a2b3c4d-001122334455", "win-1a2b3c4d-nomac", "win-mac-001122334455",
                               "linux-anything"}) {
    store_raw(id);
    EXPECT_EQ(tallowen::cloud::device_identity(*db), id);
    EXPECT_EQ(stored_id(), id);
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(DeviceIdentity, UnreadableStoredValueIsReplacedWithoutWarning) {
  for (const nlohmann::json& value : {nlohmann::json(42), nlohmann::json::object(), nlohmann::json(nullptr)}) {
    store_raw(value);
    EXPECT_EQ(tallowen::cloud::device_identity(*db), "win-0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(stored_id(), "win-0F8FAD5B-D9CB-469F-A165-70867728950E");
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(DeviceIdentity, FailedStoreStillGivesTheMintedId) {
  ASSERT_TRUE(tallowen::store::execute(tallowen::store::lock_db(*db).connection(), "DROP TABLE kv"));
  env.machine->guid = std::nullopt;
  env.machine->volume_serial = 0x1A2B3C4D;
  EXPECT_EQ(tallowen::cloud::device_identity(*db), "win-1a2b3c4d-nomac");
  EXPECT_EQ(tallowen::cloud::device_identity(*db), "win-1a2b3c4d-nomac") << "minted again, the same";
}

}  // namespace
