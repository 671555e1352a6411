// The bridge's native side without a web view: reading the page's messages, the replies and event scripts,
// and the addresses the web view may show.
#include <gtest/gtest.h>

#include <set>
#include <variant>

#include "shell/bridge.hpp"

namespace tallowen::shell {
namespace {

using nlohmann::json;

const std::string kToken(64, 'a');

std::string message(json fields) {
  if (!fields.contains("token")) fields["token"] = kToken;
  return fields.dump();
}

TEST(BridgeMessages, AnInvocationCarriesItsCommandAndArguments) {
  auto request = read_page_message(message({{"kind", "invoke"}, {"command", "db_load"}, {"args", {{"a", 1}}}}), kToken);
  ASSERT_TRUE(request) << request.error();
  const auto& invoke = std::get<InvokeRequest>(*request);
  EXPECT_EQ(invoke.command, "db_load");
  EXPECT_EQ(invoke.args, (json{{"a", 1}}));
}

TEST(BridgeMessages, MissingOrNullArgumentsAreAnEmptyObject) {
  for (const json& fields : {json{{"kind", "invoke"}, {"command", "x"}},
                             json{{"kind", "invoke"}, {"command", "x"}, {"args", nullptr}}}) {
    auto request = read_page_message(message(fields), kToken);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(std::get<InvokeRequest>(*request).args, json::object());
  }
}

TEST(BridgeMessages, WindowOperationsAndTheVersion) {
  const std::vector<std::pair<std::string, WindowAction>> actions = {{"close", WindowAction::close},
                                                                     {"minimize", WindowAction::minimize},
                                                                     {"toggle_maximize", WindowAction::toggle_maximize},
                                                                     {"start_dragging", WindowAction::start_dragging}};
  for (const auto& [name, action] : actions) {
    auto request = read_page_message(message({{"kind", "window"}, {"action", name}}), kToken);
    ASSERT_TRUE(request) << name << ": " << request.error();
    EXPECT_EQ(std::get<WindowRequest>(*request).action, action) << name;
  }
  auto version = read_page_message(message({{"kind", "app_version"}}), kToken);
  ASSERT_TRUE(version) << version.error();
  EXPECT_TRUE(std::holds_alternative<VersionRequest>(*version));
}

TEST(BridgeMessages, MessagesWithoutThisLaunchsTokenAreRefused) {
  const std::string refused(kBridgeRefused);
  const std::vector<std::string> texts = {
      json{{"kind", "invoke"}, {"command", "x"}}.dump(),                           // no token
      json{{"token", std::string(64, 'b')}, {"kind", "invoke"}, {"command", "x"}}.dump(),  // another token
      json{{"token", kToken.substr(1)}, {"kind", "invoke"}, {"command", "x"}}.dump(),      // a shorter one
      json{{"token", ""}, {"kind", "invoke"}, {"command", "x"}}.dump(),
      json{{"token", 7}, {"kind", "invoke"}, {"command", "x"}}.dump(),
      "[\"" + kToken + "\"]",
      "not json",
      "",
  };
  for (const std::string& text : texts) {
    auto request = read_page_message(text, kToken);
    ASSERT_FALSE(request) << text;
    EXPECT_EQ(request.error(), refused) << text;
  }
  // An empty expected token never matches.
  EXPECT_FALSE(read_page_message(json{{"token", ""}, {"kind", "app_version"}}.dump(), ""));
}

TEST(BridgeMessages, MalformedRequestsSayWhatIsWrong) {
  struct Case {
    json fields;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"command", "x"}}, "bridge request without a kind"},
      {{{"kind", "launch"}}, "unknown bridge request \"launch\""},
      {{{"kind", "invoke"}}, "bridge request without a command name"},
      {{{"kind", "invoke"}, {"command", ""}}, "bridge request without a command name"},
      {{{"kind", "invoke"}, {"command", "x"}, {"args", json::array()}}, "the arguments of command x are not an object"},
      {{{"kind", "window"}}, "window request without an action"},
      {{{"kind", "window"}, {"action", "set_title"}}, "unknown window operation \"set_title\""},
  };
  for (const Case& step : cases) {
    auto request = read_page_message(message(step.fields), kToken);
    ASSERT_FALSE(request) << step.fields.dump();
    EXPECT_EQ(request.error(), step.error) << step.fields.dump();
  }
}

TEST(BridgeReplies, ValuesAndErrorsAsThePageReadsThem) {
  EXPECT_EQ(json::parse(reply_with_value("{\"a\":[1,2]}")), (json{{"ok", true}, {"value", {{"a", {1, 2}}}}}));
  EXPECT_EQ(json::parse(reply_with_value("null")), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(json::parse(reply_with_error("Command x not found")), (json{{"ok", false}, {"error", "Command x not found"}}));
  EXPECT_EQ(json::parse(reply_with_error("quote \" and \\ and \n")), (json{{"ok", false}, {"error", "quote \" and \\ and \n"}}));
  // Invalid UTF-8 in an error text is replaced, never thrown.
  EXPECT_EQ(json::parse(reply_with_error("bad \xff byte"))["error"], "bad \xEF\xBF\xBD byte");
}

TEST(BridgeEvents, TheScriptHandsNameAndPayloadToThePage) {
  const std::string script = event_script("session-event", json{{"kind", "killed"}, {"text", "a\u2028b</script>"}});
  EXPECT_EQ(script,
            "typeof window.__tallowenEmit === \"function\" && window.__tallowenEmit(\"session-event\", "
            "{\"kind\":\"killed\",\"text\":\"a\\u2028b</script>\"});");
}

TEST(BridgeLaunchScript, DefinesTheTokenOnlyInTheTopFrameOfApplicationPages) {
  const std::string script = launch_script(kToken, "http://127.0.0.1:1/Sounds", false);
  EXPECT_NE(script.find("window.top !== window"), std::string::npos);
  EXPECT_NE(script.find("soundBase: \"http://127.0.0.1:1/Sounds\", localAccountService: false }"),
            std::string::npos);
  EXPECT_NE(launch_script(kToken, "http://127.0.0.1:1/Sounds", true).find("localAccountService: true }"),
            std::string::npos);
  EXPECT_NE(script.find("location.protocol !== \"tallowen:\""), std::string::npos);
  EXPECT_NE(script.find("location.host !== \"app\""), std::string::npos);
  EXPECT_NE(script.find("\"" + kToken + "\""), std::string::npos);
}

TEST(BridgeMediaPolicy, MediaOnlyFromBelowTheSoundBase) {
  EXPECT_EQ(media_content_policy("https://files.example/Sounds"), "media-src https://files.example/Sounds/");
  EXPECT_EQ(media_content_policy("http://127.0.0.1:9/Sounds/"), "media-src http://127.0.0.1:9/Sounds/");
  EXPECT_EQ(media_content_policy("tallowen://app/sounds"), "media-src tallowen://app/sounds/ blob:");
  // A base that could add a source or a directive allows no media at all.
  EXPECT_EQ(media_content_policy("https://a.example/S; script-src *"), "media-src 'none'");
  EXPECT_EQ(media_content_policy("https://a.example/S https://b.example"), "media-src 'none'");
}

TEST(BridgeAddresses, WhatTheWebViewMayShow) {
  struct Case {
    std::string uri;
    bool app;
    bool navigable;
  };
  const std::vector<Case> cases = {
      {"tallowen://app/index.html", true, true},
      {"tallowen://app/", true, true},
      {"tallowen://app", true, true},
      {"TALLOWEN://app/index.html", true, true},
      {"tallowen://app/x?y#z", true, true},
      {"tallowen://APP/index.html", false, false},
      {"tallowen://other/index.html", false, false},
      {"tallowen://app@evil/", false, false},
      {"tallowen://app:8080/", false, false},
      {"tallowen:app/index.html", false, false},
      {"https://orvane.example/tuto.html?p=desktop-home", false, true},
      {"https:///nohost", false, false},
      {"http://127.0.0.1:8080/", false, false},
      {"about:srcdoc", false, true},
      {"about:blank", false, false},
      {"file:///etc/hostname", false, false},
      {"data:text/html,<p>x</p>", false, false},
      {"javascript:alert(1)", false, false},
      {"", false, false},
  };
  for (const Case& step : cases) {
    EXPECT_EQ(is_app_uri(step.uri), step.app) << step.uri;
    EXPECT_EQ(main_frame_document_allowed(step.uri), step.app) << step.uri;
    EXPECT_EQ(navigation_allowed(step.uri), step.navigable) << step.uri;
  }
  EXPECT_EQ(app_page_uri("index.html"), "tallowen://app/index.html");
}

TEST(BridgeAddresses, LogRecordsNameOnlySchemeAndHost) {
  EXPECT_EQ(uri_origin("https://user:secret@example.com/path?token=1"), "https://example.com");
  EXPECT_EQ(uri_origin("HTTP://127.0.0.1:9/"), "http://127.0.0.1:9");
  EXPECT_EQ(uri_origin("about:blank"), "about:");
  EXPECT_EQ(uri_origin("no scheme"), "?");
}

TEST(BridgeToken, EveryLaunchDrawsAFreshTokenOf64HexDigits) {
  std::set<std::string> drawn;
  for (int i = 0; i < 8; ++i) {
    auto token = new_launch_token();
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    drawn.insert(*token);
  }
  EXPECT_EQ(drawn.size(), 8u);
}

}  // namespace
}  // namespace tallowen::shell
