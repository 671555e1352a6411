#include <gtest/gtest.h>

#include "records/apps.hpp"

#include "unit/records/read_table.hpp"
#include "unit/records/records_golden.hpp"

namespace tallowen::records {
namespace {

using tallowen::test::ReadCase;
using tallowen::test::ReadMode;

constexpr const char* kRowOut = R"({"name":"Spotify","exe":"Spotify.exe","icon":"iVBORw0KGgo="})";
constexpr const char* kRowNoIcon = R"({"name":"Spotify","exe":"Spotify.exe","icon":null})";

class RowReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RowReads, AsTheRecordRulesSay) { tallowen::test::run_value_case(GetParam(), packaged_app_from_value); }

INSTANTIATE_TEST_SUITE_P(
    Table, RowReads,
    ::testing::Values(
        ReadCase{"object with an icon", kRowOut, ReadMode::value, nullptr, kRowOut},
        ReadCase{"without icon", R"({"name":"Spotify","exe":"Spotify.exe"})", ReadMode::value, nullptr, kRowNoIcon},
        ReadCase{"null icon", kRowNoIcon, ReadMode::value, nullptr, kRowNoIcon},
        ReadCase{"null name", R"({"name":null,"exe":"Spotify.exe"})", ReadMode::value,
                 "invalid type: null, expected a string", ""},
        ReadCase{"without exe", R"({"name":"Spotify"})", ReadMode::value, "missing field `exe`", ""},
        ReadCase{"extra keys", R"({"name":"Spotify","exe":"Spotify.exe","aumid":"x!y","icon":null,"v":[1]})",
                 ReadMode::value, nullptr, kRowNoIcon},
        ReadCase{"array of three with a null icon", R"(["Spotify","Spotify.exe",null])", ReadMode::value, nullptr,
                 kRowNoIcon},
        ReadCase{"array of two", R"(["Spotify","Spotify.exe"])", ReadMode::value,
                 "invalid length 2, expected struct Row with 3 elements", ""},
        ReadCase{"array of four", R"(["Spotify","Spotify.exe",null,1])", ReadMode::value,
                 "invalid length 4, expected fewer elements in array", ""},
        ReadCase{"icon as a number", R"({"name":"Spotify","exe":"Spotify.exe","icon":1})", ReadMode::value,
                 "invalid type: integer `1`, expected a string", ""},
        ReadCase{"a string", R"("Spotify")", ReadMode::value, R"(invalid type: string "Spotify", expected struct Row)",
                 ""}),
    tallowen::test::case_name);

InstalledApp desktop_app() {
  return InstalledApp{"steam.exe", "Steam", "C:\\Program Files (x86)\\Steam\\steam.exe", "iVBORw0KGgo="};
}

InstalledApp packaged_app() {
  return InstalledApp{"SpotifyAB.SpotifyMusic!Spotify", "Spotify ♫", std::nullopt, std::nullopt};
}

TEST(AppsWriters, GoldenBytes) {
  tallowen::test::GoldenFile golden("records/apps_golden.txt");
  std::string out = "[";
  app_entry_to_json(desktop_app(), out);
  EXPECT_EQ(out, "[" + golden.expected("app_desktop")) << "the entry is appended";
  out.clear();
  app_entry_to_json(packaged_app(), out);
  EXPECT_EQ(out, golden.expected("app_packaged"));

  EXPECT_EQ(installed_app_response(std::nullopt), golden.expected("pick_none"));
  EXPECT_EQ(installed_app_response(desktop_app()), golden.expected("app_desktop"));
  EXPECT_EQ(installed_apps_response({}), golden.expected("list_empty"));
  EXPECT_EQ(installed_apps_response({desktop_app(), packaged_app()}), golden.expected("list_two"));

  EXPECT_EQ(update_status_to_json(UpdateStatus{"0.3.53", UpdateStage::idle, std::nullopt, std::nullopt, false}),
            golden.expected("status_idle"));
  EXPECT_EQ(update_status_to_json(UpdateStatus{"0.3.53", UpdateStage::available, "0.3.54", std::nullopt, true}),
            golden.expected("status_available_blocked"));
  EXPECT_EQ(update_status_to_json(
                UpdateStatus{"0.3.53", UpdateStage::error, std::nullopt, "update check failed: HTTP 503", false}),
            golden.expected("status_error"));
  golden.expect_all_used();
}

TEST(AppsWriters, EveryUpdateStageIsWrittenByItsName) {
  const std::pair<UpdateStage, const char*> stages[] = {
      {UpdateStage::idle, "idle"},           {UpdateStage::checking, "checking"},
      {UpdateStage::available, "available"}, {UpdateStage::downloading, "downloading"},
      {UpdateStage::installing, "installing"}, {UpdateStage::error, "error"}};
  for (const auto& [stage, name] : stages) {
    UpdateStatus status;
    status.stage = stage;
    EXPECT_NE(update_status_to_json(status).find(std::string(R"("stage":")") + name + "\""), std::string::npos)
        << name;
  }
}

}  // namespace
}  // namespace tallowen::records
