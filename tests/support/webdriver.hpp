// A small W3C WebDriver client for the end-to-end tests of the real window: one session with a driver on a
// loopback port, the element commands the tests use, scripts and window screenshots. Every request has a time
// limit; a failure comes back as text naming the command.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace httplib {
class Client;
}

namespace tallowen::test {

class WebDriverSession {
 public:
  // Opens a session; `capabilities` is the "alwaysMatch" object. Waits at most `limit` for the answer.
  static Result<std::unique_ptr<WebDriverSession>> open(uint16_t port, const nlohmann::json& capabilities,
                                                        std::chrono::seconds limit);
  // Ends the session (DELETE), which closes the program's window; the closing hook runs first.
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // The element id of the first match of a selector, or none. Selectors are CSS, or XPath when they begin
  // with "/" (to find a button by its text).
  Result<std::optional<std::string>> find(const std::string& css);
  // Waits until the selector matches (and, when given, the element's text contains `text`); fails at the limit.
  Result<std::string> wait_for(const std::string& css, std::chrono::milliseconds limit = std::chrono::seconds(30),
                               const std::string& text = "");
  Status click(const std::string& element);
  Status type(const std::string& element, const std::string& keys);
  Result<std::string> text(const std::string& element);
  // Runs a script (its body, with `arguments`) and answers its return value.
  Result<nlohmann::json> execute(const std::string& script, const nlohmann::json& arguments = nlohmann::json::array());
  // Runs an asynchronous script whose last argument is the callback.
  Result<nlohmann::json> execute_async(const std::string& script,
                                       const nlohmann::json& arguments = nlohmann::json::array());
  // Waits until the script returns true.
  Status wait_until(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Saves a PNG of the window after two animation frames, so that it shows the current state.
  Status screenshot(const std::filesystem::path& file);

  // Moves the commands into the frame element `element` (its document), or back to the top document.
  Status enter_frame(const std::string& element);
  Status leave_frames();

  // Asks for the window to be resized to `width` x `height` (the window keeps to its own minimum).
  Status resize_window(int width, int height);

  // Convenience: clicks the first element matching `css`, after waiting for it.
  Status click_css(const std::string& css);
  Status type_css(const std::string& css, const std::string& keys);
  // A primary-button mouse drag through the viewport points `path` (the first is the press, the last the
  // release), moving in small steps as a hand would.
  Status drag(const std::vector<std::pair<int, int>>& path);
  // Presses and releases each key in turn on the keyboard, wherever the page has its focus (WebDriver key codes:
  // "\uE004" is Tab, "\uE008" Shift held for the next key, "\uE00C" Escape).
  Status press_keys(const std::vector<std::string>& keys);

  // Runs once, just before the session ends (a test saving what the window shows when it failed).
  void on_close(std::function<void(WebDriverSession&)> hook) { on_close_ = std::move(hook); }

 private:
  WebDriverSession(std::unique_ptr<httplib::Client> client, std::string id);
  Result<nlohmann::json> call(const std::string& method, const std::string& path, const nlohmann::json& body = {});

  std::unique_ptr<httplib::Client> client_;
  std::string id_;
  std::function<void(WebDriverSession&)> on_close_;
};

}  // namespace tallowen::test
