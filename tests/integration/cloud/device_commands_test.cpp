// This machine among the account's devices, against the local account service: the registration body, the
// registration command with the device limit, the device list and the unpairing.
#include <gtest/gtest.h>

#include "cloud/request.hpp"
#include "cloud/auth.hpp"
#include "cloud/devices.hpp"
#include "support/account_client_env.hpp"
#include "support/log_capture.hpp"

namespace {

using tallowen::runtime::EmittedEvent;
using tallowen::platform::LogLevel;
using tallowen::test::kDeviceId;
using tallowen::test::kPassword;
using tallowen::test::parsed;
using tallowen::account_service::RouteOverride;

class DeviceCommands : public ::testing::Test {
 protected:
  void sign_in() {
    parsed(tallowen::cloud::auth_register(env.db, {{"email", "ada@example.test"}, {"password", kPassword}}));
    env.service.clear_requests();
  }
  std::vector<std::string> paired_ids() {
    const auto listed = tallowen::cloud::cloud_get("/devices", *env.cloud.stored_token());
    if (!listed) throw std::runtime_error(listed.error().message);
    std::vector<std::string> ids;
    for (const auto& device : listed->at("devices")) ids.push_back(device.at("id"));
    return ids;
  }

  tallowen::test::AccountClientEnv env;
  tallowen::test::LogCapture logs;
};

TEST_F(DeviceCommands, RegistrationBody) {
  EXPECT_EQ(tallowen::records::dump(tallowen::cloud::device_registration_body("win-1")),
            fmt::format(R"({{"appVersion":"{}","deviceId":"win-1","kind":"desktop","model":"DESK-1","name":"DESK-1",)"
                        R"("osVersion":"Windows 11 Pro 24H2","platform":"linux"}})",
                        tallowen::config::kVersion));
  env.cloud.machine->model = "Framework Laptop 13";
  EXPECT_EQ(tallowen::cloud::device_registration_body("win-1").at("model"), "Framework Laptop 13");
  env.cloud.machine->product_name.reset();
  env.cloud.machine->name.reset();
  env.cloud.machine->model.reset();
  const nlohmann::json body = tallowen::cloud::device_registration_body("win-1");
  EXPECT_FALSE(body.contains("osVersion"));
  EXPECT_EQ(body.at("name"), "Linux PC");
  EXPECT_EQ(body.at("model"), "Linux PC");
}

TEST_F(DeviceCommands, WithoutATokenNothingIsSent) {
  EXPECT_EQ(*tallowen::cloud::register_device_cmd(env.db), "null");
  EXPECT_EQ(tallowen::cloud::device_list(env.db, env.events).error(), "not_authenticated");
  EXPECT_EQ(tallowen::cloud::unpair_device(env.db, env.events).error(), "not_authenticated");
  EXPECT_TRUE(env.service.requests().empty());
}

TEST_F(DeviceCommands, RegistrationUpToTheLimit) {
  sign_in();
  const std::string token = *env.cloud.stored_token();
  for (const char* other : {"win-2", "win-3"})
    ASSERT_TRUE(tallowen::cloud::cloud_post("/devices", token, {{"deviceId", other}}));
  EXPECT_EQ(*tallowen::cloud::register_device_cmd(env.db), "null") << "this machine is paired already";

  ASSERT_TRUE(tallowen::cloud::cloud_delete(fmt::format("/devices/{}", kDeviceId), token));
  ASSERT_TRUE(tallowen::cloud::cloud_post("/devices", token, {{"deviceId", "win-4"}}));
  EXPECT_EQ(*tallowen::cloud::register_device_cmd(env.db), "null") << "the limit is only logged";
  EXPECT_EQ(logs.messages(LogLevel::warn, "tallowen::cloud"),
            (std::vector<std::string>{"device slot unavailable: This account has reached its device limit."}));
  EXPECT_EQ(paired_ids(), (std::vector<std::string>{"win-2", "win-3", "win-4"}));

  env.service.set_override("POST", "/devices", RouteOverride{401, R"({"error":"Session expired."})", {}, {}, false});
  EXPECT_EQ(tallowen::cloud::register_device_cmd(env.db).error(), "Session expired.");
  EXPECT_TRUE(env.cloud.stored_token()) << "a refusal here does not sign out";
  EXPECT_TRUE(env.events.events().empty());
}

TEST_F(DeviceCommands, ARegistrationFailureAfterSignInIsOnlyLogged) {
  env.service.set_override("POST", "/devices", RouteOverride{503, R"({"error":"Busy."})", {}, {}, false});
  const auto user = tallowen::cloud::auth_register(env.db, {{"email", "ada@example.test"}, {"password", kPassword}});
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(logs.messages(LogLevel::warn, "tallowen::cloud"),
            (std::vector<std::string>{"device registration failed (503): Busy."}));
}

TEST_F(DeviceCommands, DeviceList) {
  sign_in();
  EXPECT_EQ(parsed(tallowen::cloud::device_list(env.db, env.events)).at("devices")[0].at("id"), kDeviceId);

  struct Case {
    const char* reply;
    nlohmann::json devices;
    nlohmann::json max;
  };
  const std::vector<Case> cases = {
      {R"({"devices":{},"max":3})", nlohmann::json::array(), 3},
      {R"({"devices":[{"id":"a","extra":[1]}]})", {{{"id", "a"}, {"extra", {1}}}}, nullptr},
      {R"({"devices":[],"max":2.5})", nlohmann::json::array(), nullptr},
      {R"({"devices":[],"max":"3"})", nlohmann::json::array(), nullptr},
      {R"({"devices":[],"max":-1})", nlohmann::json::array(), -1},
      {R"({"devices":[],"max":9223372036854775808})", nlohmann::json::array(), nullptr},
      {R"([1,2])", nlohmann::json::array(), nullptr},
  };
  for (const Case& c : cases) {
    env.service.set_override("GET", "/devices", RouteOverride{200, c.reply, {}, {}, false});
    EXPECT_EQ(parsed(tallowen::cloud::device_list(env.db, env.events)),
              (nlohmann::json{{"devices", c.devices}, {"max", c.max}, {"this_device_id", kDeviceId}}))
        << c.reply;
  }

  env.service.set_override("GET", "/devices", RouteOverride{401, R"({"error":"Session expired."})", {}, {}, false});
  EXPECT_EQ(tallowen::cloud::device_list(env.db, env.events).error(), "unauthorized");
  EXPECT_FALSE(env.cloud.stored_token());
  EXPECT_EQ(env.events.events(), (std::vector<EmittedEvent>{{"cloud-signed-out", "Session expired."}}));
}

TEST_F(DeviceCommands, UnpairingRemovesOnlyTheServicesEntry) {
  sign_in();
  const std::string token = *env.cloud.stored_token();
  ASSERT_TRUE(tallowen::cloud::cloud_post("/devices", token, {{"deviceId", "win-2"}}));
  const auto before = tallowen::test::store_contents(env.db);

  EXPECT_EQ(*tallowen::cloud::unpair_device(env.db, env.events), "null");
  EXPECT_EQ(env.service.requests().back().target, fmt::format("/devices/{}", kDeviceId));
  EXPECT_EQ(paired_ids(), (std::vector<std::string>{"win-2"}));
  EXPECT_EQ(tallowen::test::store_contents(env.db), before);
  EXPECT_EQ(env.cloud.stored_token(), token);
  EXPECT_TRUE(tallowen::cloud::read_auth_state(env.db).authenticated);

  EXPECT_EQ(tallowen::cloud::unpair_device(env.db, env.events).error(), "Device not found.");
  EXPECT_EQ(*tallowen::cloud::register_device_cmd(env.db), "null");
  EXPECT_EQ(paired_ids(), (std::vector<std::string>{"win-0F8FAD5B-D9CB-469F-A165-70867728950E", "win-2"}));
}

}  // namespace
