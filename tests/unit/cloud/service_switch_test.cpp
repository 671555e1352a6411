// The development switch --account-service: which URLs it takes, which builds take it, and the compiled URLs
// that follow the service it names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/request.hpp"
#include "cloud/service_switch.hpp"
#include "tallowen/config.hpp"

namespace {

using tallowen::cloud::account_service_switch;
using tallowen::cloud::check_local_service_url;
using tallowen::cloud::follow_service_base_url;

constexpr const char* kLocalBuild = "http://localhost";

TEST(AccountServiceSwitch, TakesOnlyPlainHttpToALoopbackAddressWithAPort) {
  for (const char* url : {"http://127.0.0.1:8080", "http://127.1.2.3:1", "http://[::1]:65535"}) {
    EXPECT_TRUE(check_local_service_url(url)) << url;
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"https://127.0.0.1:8080", "https://127.0.0.1:8080: not a plain http URL"},
      {"HTTP://127.0.0.1:8080", "HTTP://127.0.0.1:8080: not a plain http URL"},
      {"http://127.0.0.1", "http://127.0.0.1: no port"},
      {"http://127.0.0.1:", "http://127.0.0.1:: the port must be a number from 1 to 65535 and end the URL"},
      {"http://127.0.0.1:0", "http://127.0.0.1:0: the port must be a number from 1 to 65535 and end the URL"},
      {"http://127.0.0.1:65536", "http://127.0.0.1:65536: the port must be a number from 1 to 65535 and end the URL"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/: the port must be a number from 1 to 65535 and end the URL"},
      {"http://127.0.0.1:+80", "http://127.0.0.1:+80: the port must be a number from 1 to 65535 and end the URL"},
      {"http://[::1]", "http://[::1]: the port must be a number from 1 to 65535 and end the URL"},
      {"http://localhost:8080", "http://localhost:8080: not a loopback address"},
      {"http://10.0.0.1:8080", "http://10.0.0.1:8080: not a loopback address"},
      {"http://::1:8080", "http://::1:8080: not a loopback address"},
      {"http://user@127.0.0.1:8080", "http://user@127.0.0.1:8080: not a loopback address"},
      {"http://127.0.0.1.example:8080", "http://127.0.0.1.example:8080: not a loopback address"},
  };
  for (const auto& [url, error] : refused) {
    const auto checked = check_local_service_url(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error(), error);
  }
}

TEST(AccountServiceSwitch, NamesTheLastGivenServiceInABuildForALocalService) {
  const auto none = account_service_switch(std::vector<std::string>{"--automation"}, kLocalBuild);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
  const std::vector<std::string> twice = {"--account-service=http://127.0.0.1:1000", "--automation",
                                          "--account-service=http://127.0.0.1:2000"};
  const auto last = account_service_switch(twice, kLocalBuild);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(*last, std::optional<std::string>("http://127.0.0.1:2000"));

  const auto bare = account_service_switch(std::vector<std::string>{"--account-service"}, kLocalBuild);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "--account-service needs a value: --account-service=http://127.0.0.1:PORT");
  const auto remote = account_service_switch(std::vector<std::string>{"--account-service=http://192.168.1.2:80"}, kLocalBuild);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), "--account-service: http://192.168.1.2:80: not a loopback address");
}

TEST(AccountServiceSwitch, ABuildForTheMakersServiceRefusesIt) {
  const auto refused = account_service_switch(std::vector<std::string>{"--account-service=http://127.0.0.1:2000"},
                                              "https://api.tallowen.example");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "--account-service: this build talks to https://api.tallowen.example only");
  // Without the switch such a build starts as always.
  const auto without = account_service_switch(std::vector<std::string>{}, "https://api.tallowen.example");
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(*without, std::nullopt);
}

TEST(AccountServiceSwitch, CompiledUrlsUnderTheServiceFollowTheServiceInUse) {
  const std::string compiled = tallowen::config::kServiceBaseUrl;
  const auto client = tallowen::cloud::http_client();
  tallowen::cloud::use_account_service("http://127.0.0.1:9", client);
  EXPECT_EQ(follow_service_base_url(compiled + "/Sounds"), "http://127.0.0.1:9/Sounds");
  EXPECT_EQ(follow_service_base_url(compiled), "http://127.0.0.1:9");
  EXPECT_EQ(follow_service_base_url(tallowen::config::kUpdateEndpoint),
            "http://127.0.0.1:9/updates/{{target}}/{{arch}}/stable/{{current_version}}");
  // Neither another host nor a longer port of the same digits lies under the service.
  EXPECT_EQ(follow_service_base_url("https://sounds.example/Sounds"), "https://sounds.example/Sounds");
  EXPECT_EQ(follow_service_base_url(compiled + "5/Sounds"), compiled + "5/Sounds");
  tallowen::cloud::use_account_service(compiled, client);
  EXPECT_EQ(follow_service_base_url(compiled + "/Sounds"), compiled + "/Sounds");
}

}  // namespace
