// The system commands through the router: open_url's checks in order, save_share_image's names, data checks and
// confinement to the Pictures folder, reveal_in_folder's refusals, the device name and the autostart entry.
#include "app/system_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <tuple>
#include <vector>

#include "app/commands.hpp"
#include "app_env.hpp"
#include "platform/base64.hpp"
#include "tallowen/config.hpp"

namespace tallowen::app::test {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

class SystemCommands : public AppTest {
 protected:
  SystemCommands() { env.unset("XDG_CONFIG_HOME"); }
  std::string domain() const { return tallowen::config::kWebDomain; }
  fs::path pictures() const { return temp / "home" / "Pictures"; }
  runtime::CommandReply call(const std::string& name, nlohmann::json args) {
    auto answer = invoke(router, name, std::move(args));
    if (!answer) return tallowen::fail("not routed");
    return *answer;
  }
  runtime::CommandReply save(const std::string& name, std::string_view bytes = "PNG") {
    return call("save_share_image", {{"fileName", name}, {"dataB64", tallowen::platform::base64_encode(bytes)}});
  }
  // Every entry under the temporary folder, so a test sees anything written outside the Pictures folder.
  std::set<std::string> files_outside_pictures() const {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
      const std::string path = entry.path().string();
      if (!entry.is_directory() && path.rfind(pictures().string(), 0) != 0) found.insert(path);
    }
    return found;
  }
  const Router router = build_router();
};

TEST_F(SystemCommands, OpenUrlChecksInOrder) {
  const std::string d = domain();
  struct Case {
    std::string url;
    std::string error;  // empty: opened
  };
  const std::vector<Case> cases{
      {"http://" + d + "/pricing", "only https URLs are allowed"},
      {"https://" + d + ":8443/", "url names an unexpected port"},
      {"https://user:pw@" + d + "/", "url must not carry credentials"},
      {"https://user@" + d + "/", "url must not carry credentials"},
      {"https://93.184.216.34/", "url must name a host, not an address"},
      {"https://[::1]/", "url must name a host, not an address"},
      {"/pricing", "url is not a valid absolute URL"},
      {"https://" + d + "/a\tb", "url contains control characters"},
      {"https://" + d + "/\xC2\x85", "url contains control characters"},
      {"https://" + d + "/" + std::string(2049 - 9 - d.size(), 'a'), "url is too long"},
      {"https://evil.example/", "url host is not one we open"},
      {"https://" + d + ".evil.example/", "url host is not one we open"},
      {"https://app." + d + "/", "url host is not one we open"},
      {"mailto:help@" + d, "only https URLs are allowed"},
      {"https://" + d + ":443/pricing", ""},
      {"https://" + d + "./pricing", ""},
      {"https://www." + d + "/pricing?x=1", ""},
      {"https://" + d.substr(0, 1) + "\xEF\xBC\xA1" + "/", "url host is not one we open"},
  };
  for (const Case& c : cases) {
    const auto answer = call("open_url", {{"url", c.url}});
    EXPECT_EQ(error_of(answer), c.error) << c.url;
  }
  // What is opened is the normalised address, never the raw text.
  EXPECT_EQ(shell.calls(), (Calls{"open_url https://" + d + "/pricing", "open_url https://" + d + "./pricing",
                                  "open_url https://www." + d + "/pricing?x=1"}));
  EXPECT_EQ(call("open_url", {{"url", 5}}).has_value(), false);
}

TEST_F(SystemCommands, OpenUrlFailureCarriesTheShellError) {
  shell.fail("open_url https://" + domain() + "/", "no browser");
  EXPECT_EQ(error_of(call("open_url", {{"url", "https://" + domain()}})), "could not open the link (error no browser)");
}

TEST_F(SystemCommands, ShareImageNamesAndNumbering) {
  struct Case {
    std::string name;
    std::string written;
  };
  const std::vector<Case> cases{
      {"", "tallowen-focus.png"},       {"", "tallowen-focus-2.png"}, {"", "tallowen-focus-3.png"},
      {"../x.png", "tallowen-focus-4.png"}, {"card.png.png", "card.png.png"}, {"card.png.png", "card-2.png"},
      {"photo.jpg", "photo.jpg"},       {"photo.jpg", "photo.jpg-2.png"},    {"a/b\\c d.png", "abcd.png"},
      {"..", "tallowen-focus-5.png"},
  };
  for (const Case& c : cases) {
    const auto answer = save(c.name, "bytes of " + c.name);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(nlohmann::json::parse(*answer).get<std::string>(), (pictures() / c.written).string()) << c.name;
  }
  std::ifstream written(pictures() / "card-2.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "bytes of card.png.png");
  EXPECT_TRUE(files_outside_pictures().empty());
}

TEST_F(SystemCommands, ShareImageRefusesBadDataBeforeTouchingTheDisk) {
  const std::vector<std::string> bad{"UE5H", "UE5", "UE5HR", "UE5HRw", "UE5HRw=", "UE5H\n", "U!5H", "UE5HRx==",
                                     std::string(((kMaxShareImageBytes + 2) / 3 + 1) * 4, 'A')};
  for (const std::string& data : bad) {
    const auto answer = call("save_share_image", {{"fileName", "card.png"}, {"dataB64", data}});
    if (data == "UE5H") {
      EXPECT_TRUE(answer) << error_of(answer);
      continue;
    }
    EXPECT_TRUE(error_of(answer).starts_with("bad image data: ")) << data.substr(0, 16) << ": " << error_of(answer);
  }
  // Only the one good payload reached the disk.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(pictures())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"card.png"}));
}

TEST_F(SystemCommands, ShareImageNeverWritesThroughALink) {
  fs::create_directories(pictures());
  const fs::path outside = temp / "outside.png";
  fs::create_symlink(outside, pictures() / "card.png");
  const auto answer = save("card.png");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(nlohmann::json::parse(*answer).get<std::string>(), (pictures() / "card-2.png").string());
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(SystemCommands, ShareImageFolderErrors) {
  env.unset("HOME");
  EXPECT_EQ(error_of(save("card.png")), "cannot locate your Pictures folder");
  env.set("HOME", (temp / "home").string());
  fs::create_directories(temp / "home");
  std::ofstream(pictures()) << "a file where the folder should be";
  EXPECT_TRUE(error_of(save("card.png")).starts_with("cannot create the folder: "));
}

TEST_F(SystemCommands, ShareImageFollowsTheXdgPicturesFolder) {
  fs::create_directories(temp / "config");
  env.set("XDG_CONFIG_HOME", (temp / "config").string());
  std::ofstream(temp / "config" / "user-dirs.dirs") << "# comment\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
  const auto answer = save("card.png");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(nlohmann::json::parse(*answer).get<std::string>(), (temp / "home" / "Bilder" / "card.png").string());
}

TEST_F(SystemCommands, RevealOnlyExistingRegularFilesByTheirRealPath) {
  fs::create_directories(temp / "docs" / "inner");
  std::ofstream(temp / "docs" / "a.png") << "x";
  fs::create_symlink(temp / "docs" / "a.png", temp / "link.png");
  fs::create_directory_symlink(temp / "docs", temp / "docs-link");
  fs::create_directory_symlink(temp / "docs" / "inner", temp / "far");
  ::mkfifo((temp / "docs" / "pipe").c_str(), 0600);
  const std::string a = (temp / "docs" / "a.png").string();
  struct Case {
    std::string path;
    std::string why;  // after "cannot open Explorer: {path} "
  };
  const std::vector<Case> refused{
      {(temp / "missing.png").string(), "is not an existing file"},
      {(temp / "docs").string(), "is not an existing file"},
      {(temp / "docs" / "pipe").string(), "is not an existing file"},
      {"docs/a.png", "is not an existing file"},
      {"", "is not an existing file"},
      {(temp / "link.png").string(), "is not an existing file"},  // the link itself is no regular file
      {(temp / "docs-link" / "a.png").string(), "is reached through a link"},
      // "far/.." is docs through the link, though the text reads as the temporary folder.
      {(temp / "far" / ".." / "a.png").string(), "is reached through a link"},
      {a + std::string(1, '\0') + "/etc/passwd", "is not an existing file"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(error_of(call("reveal_in_folder", {{"path", c.path}})), "cannot open Explorer: " + c.path + " " + c.why)
        << c.path;
  }
  EXPECT_TRUE(shell.calls().empty());

  // A real path is shown; one with "." or a repeated "/" is shown by its plain form.
  EXPECT_EQ(call("reveal_in_folder", {{"path", a}}), "null");
  EXPECT_EQ(call("reveal_in_folder", {{"path", (temp / "docs" / "." / "inner" / ".." / "a.png").string()}}), "null");
  EXPECT_EQ(shell.calls(), (Calls{"reveal_in_folder " + a, "reveal_in_folder " + a}));

  shell.fail("reveal_in_folder " + a, "no file manager and no folder application");
  EXPECT_EQ(error_of(call("reveal_in_folder", {{"path", a}})),
            "cannot open Explorer: no file manager and no folder application");
}

TEST_F(SystemCommands, DeviceNameAndAutostart) {
  EXPECT_EQ(device_display_name(std::string("  DESK-01 \t")), "DESK-01");
  EXPECT_EQ(device_display_name(std::string("   ")), "This computer");
  EXPECT_EQ(device_display_name(std::nullopt), "This computer");
  env.set("COMPUTERNAME", " DESK-01 ");
  EXPECT_EQ(call("get_device_name", nlohmann::json::object()).value_or(""), "\"DESK-01\"");

  // The desktop's language as the page names it: the messages locale that wins, French or else English.
  for (const auto& [all, messages, lang, named] : std::vector<std::tuple<const char*, const char*, const char*, const char*>>{
           {"", "", "fr_FR.UTF-8", "\"fr\""},
           {"", "fr_CA.UTF-8", "en_GB.UTF-8", "\"fr\""},
           {"en_US.UTF-8", "fr_FR.UTF-8", "fr_FR.UTF-8", "\"en\""},
           {"", "", "de_DE.UTF-8", "\"en\""},
           {"", "", "", "\"en\""}}) {
    env.set("LC_ALL", all);
    env.set("LC_MESSAGES", messages);
    env.set("LANG", lang);
    EXPECT_EQ(call("desktop_language", nlohmann::json::object()).value_or(""), named) << all << " " << messages << " " << lang;
  }

  EXPECT_EQ(call("set_autostart", {{"enabled", false}}).value_or(""), "null");
  EXPECT_EQ(shell.calls(), (Calls{"enable_autostart"}));
  EXPECT_TRUE(error_of(call("set_autostart", {{"enabled", "yes"}})).starts_with("invalid args `enabled`"));
  shell.fail("enable_autostart", "read-only configuration folder");
  EXPECT_EQ(error_of(call("set_autostart", {{"enabled", true}})), "read-only configuration folder");
}

}  // namespace
}  // namespace tallowen::app::test
