// The local account service's refusals of an e-mail verification code, as the window receives them through
// the account client, are exactly the texts of the table the window's verification step reads its rules from
// (web/src/verify/verificationTexts.json; the front end's tests check that each text shows its message).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cloud/auth.hpp"
#include "cloud/profile.hpp"
#include "platform/clock.hpp"
#include "support/account_client_env.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

using tallowen::test::kPassword;

nlohmann::json verification_table() {
  return nlohmann::json::parse(
      tallowen::test::read_file(tallowen::test::source_path("web/src/verify/verificationTexts.json")));
}

class VerificationRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto registered = tallowen::cloud::auth_register(env.db, {{"email", kEmail}, {"password", kPassword}});
    ASSERT_TRUE(registered) << registered.error();
  }

  std::string current_code() { return env.service.accounts().verification_code(kEmail).value_or(""); }
  static std::string other_than(const std::string& code) { return code == "000000" ? "000001" : "000000"; }

  // The error text the window's verification step receives for this code (empty when it was accepted).
  std::string refusal_of(const std::string& code) {
    const auto verified = tallowen::cloud::auth_verify_email(env.db, env.events, {{"code", code}});
    return verified ? std::string() : verified.error();
  }

  // Brings about the situation the table names and answers the text the window then receives.
  std::string refusal_when(const std::string& when) {
    const std::string code = current_code();
    if (when == "wrong_code") return refusal_of(other_than(code));
    if (when == "expired_code") {
      time.clock().advance_ms(15 * 60'000);
      return refusal_of(code);
    }
    if (when == "attempts_exhausted") {
      for (int attempt = 0; attempt < 4; ++attempt) EXPECT_EQ(refusal_of(other_than(code)), "Incorrect or expired code.");
      return refusal_of(other_than(code));
    }
    ADD_FAILURE() << "the table names a situation this test cannot bring about: " << when;
    return {};
  }

  static constexpr const char* kEmail = "codes@example.test";
  // The wall clock of this process (the service's code lifetimes), moved by the test.
  tallowen::test::ScopedClock time{1'000'000};
  tallowen::test::AccountClientEnv env;
};

TEST_F(VerificationRefusals, EachRefusalSendsTheTextTheTableGivesIt) {
  const nlohmann::json refusals = verification_table().at("serviceRefusals");
  ASSERT_GE(refusals.size(), 3u);
  for (const nlohmann::json& refusal : refusals) {
    const std::string when = refusal.at("when");
    SCOPED_TRACE(when);
    // Each situation starts from a fresh code.
    ASSERT_TRUE(tallowen::cloud::auth_verify_email_request(env.db, env.events));
    EXPECT_EQ(refusal_when(when), refusal.at("text").get<std::string>());
  }
}

TEST_F(VerificationRefusals, AUsedUpCodeStaysRefusedAsSuchUntilANewOneIsSent) {
  const std::string code = current_code();
  for (int attempt = 0; attempt < 5; ++attempt) static_cast<void>(refusal_of(other_than(code)));
  EXPECT_EQ(refusal_of(code), "Too many attempts. Request a new code.") << "the right code comes too late";
  ASSERT_TRUE(tallowen::cloud::auth_verify_email_request(env.db, env.events));
  EXPECT_EQ(refusal_of(other_than(current_code())), "Incorrect or expired code.");
  EXPECT_EQ(refusal_of(current_code()), "");
}

}  // namespace
