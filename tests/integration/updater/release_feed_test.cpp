// The release feed client against the local account service: what counts as an update, and every way a
// download is refused before a byte is handed on.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <memory>
#include <optional>
#include <string>

#include "bin/tallowen-account-service/service.hpp"
#include "support/update_signer.hpp"
#include "updater/release_feed.hpp"

namespace tallowen::updater {
namespace {

constexpr std::string_view kFeedPackage = "!<arch>\ndebian-binary   the 0.3.54 package";

class ReleaseFeed : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start().has_value()); }

  // A source on a client bounded to 30 s (none: a client that waits without limit).
  std::unique_ptr<UpdateSource> source(const std::string& running = "0.3.53",
                                       std::chrono::milliseconds check_timeout = kFeedCheckTimeout,
                                       std::optional<std::chrono::milliseconds> client_timeout = std::chrono::seconds(30)) {
    auto http = tallowen::platform::make_http_client({client_timeout, std::nullopt});
    EXPECT_TRUE(http.has_value());
    auto made = make_feed_source(
        FeedConfig{service_.base_url() + "/updates/{{target}}/{{arch}}/stable/{{current_version}}",
                   signer_.public_key_base64(), running, check_timeout},
        std::shared_ptr<tallowen::platform::HttpClient>(std::move(*http)));
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  }

  tallowen::test::UpdateSigner signer_;
  tallowen::account_service::AccountService service_;
};

TEST_F(ReleaseFeed, OnlyANewerVersionIsAnUpdate) {
  EXPECT_EQ(source()->check().value(), std::nullopt);  // nothing published: 204
  service_.update_feed().publish("0.3.54", std::string(kFeedPackage), signer_.signature_base64(kFeedPackage, "0.3.54"));
  EXPECT_EQ(source("0.3.54")->check().value(), std::nullopt);
  EXPECT_EQ(source("0.4.0")->check().value(), std::nullopt);
  const auto offered = source()->check();
  ASSERT_TRUE(offered.has_value() && offered->has_value());
  EXPECT_EQ((*offered)->version, "0.3.54");
  EXPECT_EQ((*offered)->url, service_.base_url() + "/updates/packages/tallowen_0.3.54_amd64.deb");
  EXPECT_EQ(source()->download(**offered).value(), kFeedPackage);
  EXPECT_EQ(service_.requests().back().target, "/updates/packages/tallowen_0.3.54_amd64.deb");
  EXPECT_NE(service_.requests().back().raw.find("Accept: application/octet-stream"), std::string::npos);
}

// A feed that never answers fails the check at the check's own bound (20 s, here a short one), whatever the
// client's (here none, as a download may take long); a download from the same source may take longer.
TEST_F(ReleaseFeed, ASilentFeedFailsTheCheckAtItsOwnTimeOut) {
  EXPECT_EQ(compiled_feed_config().check_timeout, std::chrono::seconds(20));
  service_.update_feed().publish("0.3.54", std::string(kFeedPackage), signer_.signature_base64(kFeedPackage, "0.3.54"));
  const auto offered = source()->check();
  ASSERT_TRUE(offered && *offered);

  auto quick = source("0.3.53", std::chrono::milliseconds(300), std::nullopt);
  tallowen::account_service::RouteOverride silence;
  silence.hang = true;
  service_.set_override("GET", "/updates/linux/x86_64/stable/0.3.53", silence);
  const auto silent = quick->check();
  ASSERT_FALSE(silent);
  EXPECT_THAT(silent.error(), ::testing::HasSubstr("Operation timed out"));
  service_.release_held();

  tallowen::account_service::RouteOverride slow;
  slow.delay = std::chrono::milliseconds(600);
  service_.set_override("GET", "/updates/packages/tallowen_0.3.54_amd64.deb", slow);
  EXPECT_EQ(quick->download(**offered).value_or("(failed)"), kFeedPackage);
}

TEST_F(ReleaseFeed, BadOffersAndDownloadsAreRefused) {
  const std::string feed_path = "/updates/linux/x86_64/stable/0.3.53";
  service_.set_override("GET", feed_path,
                        {200, R"({"version":"../0.3.54","url":"http://127.0.0.1:1/x","signature":"eA=="})", {}});
  EXPECT_EQ(source()->check().error(), "the feed offers an invalid version: ../0.3.54");
  service_.set_override("GET", feed_path, {500, "", {}});
  EXPECT_EQ(source()->check().error(), "the feed answered with status 500");
  service_.clear_overrides();

  const std::string url = service_.base_url() + "/updates/packages/tallowen_0.3.54_amd64.deb";
  const tallowen::test::UpdateSigner stranger;
  service_.update_feed().publish("0.3.54", std::string(kFeedPackage), signer_.signature_base64(kFeedPackage, "0.3.54"));
  struct Case {
    const char* label;
    UpdateRecord record;
    std::string error;
  };
  const Case cases[] = {
      {"a missing package", {"0.3.55", service_.base_url() + "/updates/packages/none.deb",
                              signer_.signature_base64(kFeedPackage, "0.3.55")},
       "Download request failed with status: 404"},
      {"another key", {"0.3.54", url, stranger.signature_base64(kFeedPackage, "0.3.54")},
       "the signature was made with another key"},
      {"another file's signature", {"0.3.54", url, signer_.signature_base64("other bytes", "0.3.54")},
       "the signature does not match the data"},
      {"a signature of another version", {"0.3.54", url, signer_.signature_base64(kFeedPackage, "0.3.52")},
       "the signed version is not the offered version"},
      {"a signature that is not Base64", {"0.3.54", url, "%%%"}, "the signature is not valid base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto downloaded = source()->download(c.record);
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error(), c.error);
  }
}

TEST(ReleaseFeedConfig, AnUnreadableKeyIsRefusedAtOnce) {
  auto http = tallowen::platform::make_http_client({std::chrono::seconds(1), std::nullopt});
  ASSERT_TRUE(http.has_value());
  const auto made = make_feed_source(FeedConfig{"http://127.0.0.1:1/{{current_version}}", "", "0.3.53"},
                                     std::shared_ptr<tallowen::platform::HttpClient>(std::move(*http)));
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().starts_with("invalid updater public key: ")) << made.error();
  EXPECT_EQ(feed_url(FeedConfig{"https://x.test/updates/{{target}}/{{arch}}/stable/{{current_version}}", "", "0.3.53"}),
            "https://x.test/updates/linux/x86_64/stable/0.3.53");
}

}  // namespace
}  // namespace tallowen::updater
