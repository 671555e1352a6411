#include <gtest/gtest.h>

#include <string>

#include "records/account.hpp"
#include "records/command_args.hpp"
#include "records_golden.hpp"
#include "support/test_env.hpp"

namespace tallowen::records {
namespace {

using Json = nlohmann::json;

template <class T>
std::string outcome(const Result<T>& result) {
  return result ? std::string() : result.error();
}

// Each reader as "text in, error out" ("" when it reads). Value readers parse the text first.
using ReadFn = std::string (*)(const std::string&);
const ReadFn kAuthResponse = [](const std::string& t) { return outcome(auth_response_from_json(t)); };
const ReadFn kUniversities = [](const std::string& t) { return outcome(university_results_from_json(t)); };
const ReadFn kProfile = [](const std::string& t) { return outcome(account_profile_from_value(Json::parse(t))); };
const ReadFn kScope = [](const std::string& t) { return outcome(auth_scope_from_value(Json::parse(t))); };
const ReadFn kSnapshot = [](const std::string& t) { return outcome(snapshot_from_value(Json::parse(t))); };
const ReadFn kInvite = [](const std::string& t) { return outcome(focus_invite_send_input_from_value(Json::parse(t))); };

struct AccountReadCase {
  const char* label;
  ReadFn read;
  std::string input;
  const char* error;  // nullptr: reads; else the error must contain it
};

class AccountReaders : public ::testing::TestWithParam<AccountReadCase> {};

TEST_P(AccountReaders, ReadOrFailAsTheirTablesSay) {
  const AccountReadCase& c = GetParam();
  const std::string error = c.read(c.input);
  if (c.error == nullptr) {
    EXPECT_EQ(error, "");
  } else {
    ASSERT_NE(error, "") << "read although it should fail";
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

const std::string kUser = R"({"id":"u1","email":"a@b.c","emailVerified":true})";
const std::string kInviteBase = R"("session_id":"s1","duration_seconds":1500,"hard_lock":false)";

INSTANTIATE_TEST_SUITE_P(
    Table, AccountReaders,
    ::testing::Values(
        // AuthResponse / PublicUser, from reply text.
        AccountReadCase{"auth full", kAuthResponse, R"({"token":"t","user":)" + kUser + "}", nullptr},
        AccountReadCase{"auth user without emailVerified", kAuthResponse, R"({"token":"t","user":{"id":"u","email":"e"}})",
                 nullptr},
        AccountReadCase{"auth user id null", kAuthResponse, R"({"token":"t","user":{"id":null,"email":"e"}})",
                 "invalid type: null, expected a string at line 1 column"},
        AccountReadCase{"auth without token", kAuthResponse, R"({"user":)" + kUser + "}", "missing field `token`"},
        AccountReadCase{"auth token twice", kAuthResponse, R"({"token":"a","token":"b","user":)" + kUser + "}",
                 "duplicate field `token`"},
        AccountReadCase{"auth emailVerified snake case is unknown", kAuthResponse,
                 R"({"token":"t","user":{"id":"u","email":"e","email_verified":"x"}})", nullptr},
        AccountReadCase{"auth emailVerified of wrong type", kAuthResponse,
                 R"({"token":"t","user":{"id":"u","email":"e","emailVerified":"yes"}})", "expected a boolean"},
        AccountReadCase{"auth trailing text", kAuthResponse, R"({"token":"t","user":)" + kUser + "} x", "trailing characters"},
        AccountReadCase{"auth trailing white space", kAuthResponse, R"({"token":"t","user":)" + kUser + "}\r\n\t ", nullptr},
        AccountReadCase{"auth array form", kAuthResponse, R"(["t",["u","e"]])", nullptr},
        AccountReadCase{"auth array of one", kAuthResponse, R"(["t"])",
                 "invalid length 1, expected struct AuthResponse with 2 elements"},
        AccountReadCase{"public user array of one", kAuthResponse, R"(["t",["u"]])",
                 "invalid length 1, expected struct PublicUser with 3 elements"},
        AccountReadCase{"public user array of four", kAuthResponse, R"(["t",["u","e",null,1]])", "trailing characters"},
        AccountReadCase{"auth not a record", kAuthResponse, R"("t")", "expected struct AuthResponse"},
        // AuthScope, from a parsed argument.
        AccountReadCase{"scope generation 3.0", kScope, R"({"userId":"u","generation":3.0})",
                 "invalid type: floating point `3.0`, expected u64"},
        AccountReadCase{"scope generation as text", kScope, R"({"userId":"u","generation":"3"})",
                 R"(invalid type: string "3", expected u64)"},
        AccountReadCase{"scope generation -1", kScope, R"({"userId":"u","generation":-1})",
                 "invalid value: integer `-1`, expected u64"},
        AccountReadCase{"scope generation u64 max", kScope, R"({"userId":"u","generation":18446744073709551615})", nullptr},
        AccountReadCase{"scope extra key", kScope, R"({"userId":"u","generation":3,"extra":[1,{"a":null}]})", nullptr},
        AccountReadCase{"scope array", kScope, R"(["u",3])", nullptr},
        AccountReadCase{"scope array of one", kScope, R"(["u"])",
                 "invalid length 1, expected struct AuthScope with 2 elements"},
        AccountReadCase{"scope array of three", kScope, R"(["u",3,4])", "invalid length 3, expected fewer elements in array"},
        AccountReadCase{"scope user_id spelled snake case", kScope, R"({"user_id":"u","generation":3})",
                 "missing field `userId`"},
        AccountReadCase{"scope null", kScope, "null", "invalid type: null, expected struct AuthScope"},
        // SnapshotDto, from a parsed argument.
        AccountReadCase{"snapshot without revision", kSnapshot, R"({"blocklists":[],"sessions":[],"schedules":[]})",
                 "missing field `revision`"},
        AccountReadCase{"snapshot revision -1", kSnapshot, R"({"blocklists":[],"sessions":[],"schedules":[],"revision":-1})",
                 nullptr},
        AccountReadCase{"snapshot revision 1.5", kSnapshot, R"({"blocklists":[],"sessions":[],"schedules":[],"revision":1.5})",
                 "expected i64"},
        AccountReadCase{"snapshot revision beyond i64", kSnapshot,
                 R"({"blocklists":[],"sessions":[],"schedules":[],"revision":9223372036854775808})",
                 "invalid value: integer `9223372036854775808`, expected i64"},
        AccountReadCase{"snapshot null blocklists", kSnapshot,
                 R"({"blocklists":null,"sessions":{"a":1},"schedules":"x","revision":2})", nullptr},
        AccountReadCase{"snapshot without blocklists", kSnapshot, R"({"sessions":[],"schedules":[],"revision":2})",
                 "missing field `blocklists`"},
        AccountReadCase{"snapshot array of four", kSnapshot, R"([null,[],{},7])", nullptr},
        AccountReadCase{"snapshot array of three", kSnapshot, R"([null,[],{}])",
                 "invalid length 3, expected struct SnapshotDto with 4 elements"},
        // FocusInviteSendInput, from a parsed argument.
        AccountReadCase{"invite minimal", kInvite, "{" + kInviteBase + R"(,"target_device_ids":[]})", nullptr},
        AccountReadCase{"invite duration 2^32", kInvite,
                 R"({"session_id":"s","duration_seconds":4294967296,"hard_lock":true,"target_device_ids":[]})",
                 "invalid value: integer `4294967296`, expected u32"},
        AccountReadCase{"invite duration -5", kInvite,
                 R"({"session_id":"s","duration_seconds":-5,"hard_lock":true,"target_device_ids":[]})",
                 "invalid value: integer `-5`, expected u32"},
        AccountReadCase{"invite duration 0", kInvite,
                 R"({"session_id":"s","duration_seconds":0,"hard_lock":true,"target_device_ids":[]})", nullptr},
        AccountReadCase{"invite number among targets", kInvite, "{" + kInviteBase + R"(,"target_device_ids":["d1",5]})",
                 "invalid type: integer `5`, expected a string"},
        AccountReadCase{"invite null targets", kInvite, "{" + kInviteBase + R"(,"target_device_ids":null})",
                 "invalid type: null, expected a sequence"},
        AccountReadCase{"invite null name and end", kInvite,
                 "{" + kInviteBase + R"(,"session_name":null,"ends_at":null,"target_device_ids":[]})", nullptr},
        AccountReadCase{"invite camelCase keys are not its keys", kInvite,
                 R"({"sessionId":"s","durationSeconds":60,"hardLock":true,"targetDeviceIds":[]})",
                 "missing field `session_id`"},
        AccountReadCase{"invite without hard_lock", kInvite,
                 R"({"session_id":"s","duration_seconds":60,"target_device_ids":[]})", "missing field `hard_lock`"},
        AccountReadCase{"invite array of six", kInvite, R"(["s",null,60,null,true,["d"]])", nullptr},
        AccountReadCase{"invite array without the trailing required", kInvite, R"(["s",null,60,null])",
                 "invalid length 4, expected struct FocusInviteSendInput with 6 elements"},
        // AccountProfile, from the stored value.
        AccountReadCase{"profile array of id and null", kProfile, R"(["u",null])", nullptr},
        AccountReadCase{"profile array of id alone", kProfile, R"(["u"])",
                 "invalid length 1, expected struct AccountProfile with 2 elements"},
        AccountReadCase{"profile object without userId", kProfile, R"({"displayName":"D"})", "missing field `userId`"},
        AccountReadCase{"profile user_id spelled snake case", kProfile, R"({"user_id":"u"})", "missing field `userId`"},
        AccountReadCase{"profile without displayName", kProfile, R"({"userId":"u"})", nullptr},
        AccountReadCase{"profile stored as empty array", kProfile, "[]",
                 "invalid length 0, expected struct AccountProfile with 2 elements"},
        // UniversityResults, from reply text.
        AccountReadCase{"universities empty", kUniversities, R"({"items":[]})", nullptr},
        AccountReadCase{"universities items of any kind", kUniversities, R"({"items":[1,"a",null,{"b":[true]}],"total":4})",
                 nullptr},
        AccountReadCase{"universities null items", kUniversities, R"({"items":null})",
                 "invalid type: null, expected a sequence"},
        AccountReadCase{"universities without items", kUniversities, "{}", "missing field `items`"},
        AccountReadCase{"universities items an object", kUniversities, R"({"items":{}})",
                 "invalid type: map, expected a sequence"},
        AccountReadCase{"universities array form", kUniversities, R"([[{"id":1}]])", nullptr},
        AccountReadCase{"universities array form too long", kUniversities, R"([[],[]])", "trailing characters"},
        AccountReadCase{"universities not JSON", kUniversities, "<html>", "expected value at line 1 column 1"}),
    [](const ::testing::TestParamInfo<AccountReadCase>& row) {
      std::string name;
      for (const char* p = row.param.label; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(AccountValues, SignInReplyFixtureReadsItsValues) {
  const auto reply =
      auth_response_from_json(tallowen::test::read_file(tallowen::test::fixture_path("records/sign_in_reply.json")));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->token, "tok.en-1");
  EXPECT_EQ(reply->user.id, "65f0c0ffee0000000000abcd");
  EXPECT_EQ(reply->user.email, "ana@example.org");
  EXPECT_EQ(reply->user.emailVerified, std::nullopt);
}

TEST(AccountValues, NullableAndAnyJsonFieldsKeepWhatWasGiven) {
  const auto user = auth_response_from_json(R"({"token":"t","user":["u","e",false]})");
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->user.emailVerified, false);

  const auto scope = auth_scope_from_value(Json::parse(R"(["u",18446744073709551615])"));
  ASSERT_TRUE(scope) << scope.error();
  EXPECT_EQ(scope->generation, 18446744073709551615u);

  const auto snapshot = snapshot_from_value(
      Json::parse(R"({"blocklists":null,"sessions":{"b":1,"a":[2]},"schedules":[],"revision":-1})"));
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_TRUE(snapshot->blocklists.is_null());
  EXPECT_EQ(snapshot->sessions, Json::parse(R"({"a":[2],"b":1})"));
  EXPECT_EQ(snapshot->revision, -1);

  const auto invite = focus_invite_send_input_from_value(Json::parse(R"(["s",null,0,"2025-01-01T00:00:00Z",true,[]])"));
  ASSERT_TRUE(invite) << invite.error();
  EXPECT_EQ(invite->session_name, std::nullopt);
  EXPECT_EQ(invite->ends_at, "2025-01-01T00:00:00Z");
  EXPECT_TRUE(invite->target_device_ids.empty());

  const auto profile = account_profile_from_value(Json::parse(R"(["u",null])"));
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->displayName, std::nullopt);
}

TEST(AccountArgs, SnapshotArgumentAbsentNullOrRecord) {
  constexpr std::string_view kCommand = "apply_account_snapshot";
  const auto absent = read_snapshot_arg(Json::parse(R"({"expected":{"userId":"u","generation":1}})"), kCommand);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(*absent, std::nullopt);

  const auto null = read_snapshot_arg(Json::parse(R"({"snapshot":null})"), kCommand);
  ASSERT_TRUE(null) << null.error();
  EXPECT_EQ(*null, std::nullopt);

  const auto given = read_snapshot_arg(
      Json::parse(R"({"snapshot":{"blocklists":[1],"sessions":[],"schedules":[],"revision":4}})"), kCommand);
  ASSERT_TRUE(given) << given.error();
  ASSERT_TRUE(given->has_value());
  EXPECT_EQ((*given)->revision, 4);
  EXPECT_EQ((*given)->blocklists, Json::parse("[1]"));

  const auto broken =
      read_snapshot_arg(Json::parse(R"({"snapshot":{"blocklists":[],"sessions":[],"schedules":[]}})"), kCommand);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "invalid args `snapshot` for command `apply_account_snapshot`: missing field `revision`");
}

TEST(AccountArgs, ScopeArgumentIsRequired) {
  const auto absent = read_auth_scope_arg(Json::parse(R"({"snapshot":null})"), "sync_pull");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(),
            "invalid args `expected` for command `sync_pull`: command sync_pull missing required key expected");

  const auto negative =
      read_auth_scope_arg(Json::parse(R"({"expected":{"userId":"u","generation":-1}})"), "auth_logout");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error(),
            "invalid args `expected` for command `auth_logout`: invalid value: integer `-1`, expected u64");

  const auto null = read_auth_scope_arg(Json::parse(R"({"expected":null})"), "sync_push");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error(),
            "invalid args `expected` for command `sync_push`: invalid type: null, expected struct AuthScope");

  const auto given = read_auth_scope_arg(Json::parse(R"({"expected":["u",7]})"), "sync_push");
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->userId, "u");
  EXPECT_EQ(given->generation, 7u);

  const auto no_object = read_auth_scope_arg(Json::parse("null"), "sync_push");
  ASSERT_FALSE(no_object);
  EXPECT_EQ(no_object.error(),
            "invalid args `expected` for command `sync_push`: command sync_push missing required key expected");
}

TEST(AccountWriters, GoldenBytes) {
  tallowen::test::GoldenFile golden("records/account_writers.golden");

  EXPECT_EQ(public_user_to_json({"u1", "a@b.c", std::nullopt}), golden.expected("public_user_unknown"));
  EXPECT_EQ(public_user_to_json({"u1", "a@b.c", false}), golden.expected("public_user_false"));
  EXPECT_EQ(public_user_to_json({"u\"1", "é@b.c", true}), golden.expected("public_user_true_escaped"));

  const AccountProfile named{"u1", "Ana Lima"};
  const AccountProfile unnamed{"u1", std::nullopt};
  EXPECT_EQ(account_profile_to_json(named), golden.expected("profile_named"));
  EXPECT_EQ(account_profile_response(unnamed), golden.expected("profile_response_unnamed"));
  EXPECT_EQ(account_profile_response(std::nullopt), golden.expected("profile_response_none"));
  EXPECT_EQ(records::dump(account_profile_to_value(named)), golden.expected("profile_stored_named"));
  EXPECT_EQ(records::dump(account_profile_to_value(unnamed)), golden.expected("profile_stored_unnamed"));

  SnapshotDto snapshot;
  snapshot.blocklists = Json::parse(R"([{"sites":["x.com"],"id":"b1","appIds":[],"name":"Social"}])");
  snapshot.sessions = Json::array();
  snapshot.schedules = nullptr;
  snapshot.revision = 9223372036854775807;
  EXPECT_EQ(snapshot_to_json(snapshot), golden.expected("snapshot"));

  const auto universities = university_results_from_json(
      tallowen::test::read_file(tallowen::test::fixture_path("records/universities_reply.json")));
  ASSERT_TRUE(universities) << universities.error();
  EXPECT_EQ(university_results_to_json(*universities), golden.expected("universities_sorted_items"));
  EXPECT_EQ(university_results_to_json({}), golden.expected("universities_empty"));

  DeviceList empty_devices;
  empty_devices.this_device_id = "dev-1";
  EXPECT_EQ(device_list_to_json(empty_devices), golden.expected("device_list_empty"));
  DeviceList devices{{Json::parse(R"({"name":"Laptop","id":"d2","lastSeen":null})"), Json::parse("7")}, -3, "dev-1"};
  EXPECT_EQ(device_list_to_json(devices), golden.expected("device_list_negative_max"));

  EXPECT_EQ(invite_delivery_to_json({3, 1, 0, 2, 18446744073709551615u, 4}), golden.expected("invite_delivery"));
  EXPECT_EQ(invite_delivery_to_json({}), golden.expected("invite_delivery_zero"));

  EXPECT_EQ(auth_state_to_json({18446744073709551615u, true, "u1", "a@b.c"}), golden.expected("auth_state_signed_in"));
  EXPECT_EQ(auth_state_to_json({2, false, std::nullopt, std::nullopt}), golden.expected("auth_state_signed_out"));

  EXPECT_EQ(
      onboarding_outcome_to_json(OnboardingOk{Json::parse(R"({"goal":"exams","age":19,"answers":{"z":1,"a":2}})")}),
      golden.expected("onboarding_ok"));
  EXPECT_EQ(onboarding_outcome_to_json(OnboardingAgeBelowMinimum{16}), golden.expected("onboarding_age"));
  EXPECT_EQ(onboarding_outcome_to_json(OnboardingOffline{}), golden.expected("onboarding_offline"));
  EXPECT_EQ(onboarding_outcome_to_json(OnboardingError{"HTTP 503", false, std::nullopt}),
            golden.expected("onboarding_error_without_retry"));
  EXPECT_EQ(onboarding_outcome_to_json(OnboardingError{"rate limited", true, 18446744073709551615u}),
            golden.expected("onboarding_error_with_retry"));
  EXPECT_EQ(onboarding_outcome_to_json(OnboardingError{"now", false, 0}),
            golden.expected("onboarding_error_retry_zero"));

  EXPECT_EQ(verify_email_info_to_json({false, "a@b.c", 15}), golden.expected("verify_email_requested"));
  EXPECT_EQ(verify_email_info_to_json({true, std::nullopt, std::nullopt}), golden.expected("verify_email_confirmed"));

  golden.expect_all_used();
}

TEST(AccountWriters, WrittenRecordsReadBackEqual) {
  const auto user = auth_response_from_json(R"({"token":"t","user":)" + public_user_to_json({"u", "e\n", false}) + "}");
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->user.email, "e\n");
  EXPECT_EQ(user->user.emailVerified, false);

  const auto stored = account_profile_from_value(Json::parse(records::dump(account_profile_to_value({"u", " D "}))));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->userId, "u");
  EXPECT_EQ(stored->displayName, " D ");

  SnapshotDto snapshot{Json::parse("[1]"), Json::parse(R"({"k":"v"})"), nullptr, -7};
  const auto back = snapshot_from_value(Json::parse(snapshot_to_json(snapshot)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->blocklists, snapshot.blocklists);
  EXPECT_EQ(back->sessions, snapshot.sessions);
  EXPECT_TRUE(back->schedules.is_null());
  EXPECT_EQ(back->revision, -7);
}

}  // namespace
}  // namespace tallowen::records
