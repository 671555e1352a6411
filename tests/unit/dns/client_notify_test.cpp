#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "dns/client_notify.hpp"
#include "platform/dns_cache.hpp"
#include "platform/dns_client.hpp"
#include "support/log_capture.hpp"

namespace {

namespace platform = tallowen::platform;

// The flush command is replaced by one that always succeeds; the PARAMCHANGE refusal is put back afterwards.
class NrptClientNotify : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_dns_flush_command(std::vector<std::string>{"true"}); }
  void TearDown() override {
    platform::set_dns_flush_command(std::nullopt);
    platform::set_dns_client_paramchange_refusal(std::nullopt);
  }

  tallowen::test::LogCapture logs;
  std::vector<std::string> service_lines;
  tallowen::dns::ServiceLogLine write_log = [this](std::string line) { service_lines.push_back(std::move(line)); };
};

TEST_F(NrptClientNotify, AcceptedParamchangeThenFlush) {
  EXPECT_TRUE(tallowen::dns::paramchange_dnscache());
  tallowen::dns::notify_dns_client("cleanup", write_log);
  EXPECT_TRUE(service_lines.empty());
  EXPECT_EQ(logs.messages(platform::LogLevel::debug, "tallowen::blocking"), std::vector<std::string>{"DNS resolver cache flushed"});
}

TEST_F(NrptClientNotify, RefusedParamchangeIsLoggedAndTheFlushStillRuns) {
  platform::set_dns_client_paramchange_refusal(EACCES);
  const tallowen::Status refused = tallowen::dns::paramchange_dnscache();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Permission denied (os error 13)");

  tallowen::dns::notify_dns_client("probe", write_log);
  EXPECT_EQ(service_lines, std::vector<std::string>{
                               "probe: Dnscache PARAMCHANGE refused (Permission denied (os error 13)); relying on the flush"});
  EXPECT_EQ(logs.messages(platform::LogLevel::debug, "tallowen::blocking"), std::vector<std::string>{"DNS resolver cache flushed"});
}

TEST_F(NrptClientNotify, RegistrationHasNothingToRunHere) {
  tallowen::dns::register_dns();
  EXPECT_EQ(logs.messages(platform::LogLevel::debug, "tallowen::dns"),
            std::vector<std::string>{"ipconfig /registerdns done: this machine registers no names"});
  EXPECT_TRUE(logs.messages(platform::LogLevel::warn, "tallowen::dns").empty());
}

}  // namespace
