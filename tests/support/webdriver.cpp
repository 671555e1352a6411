#include "support/webdriver.hpp"

#include <httplib.h>
#include <sodium.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

namespace tallowen::test {

namespace {

using nlohmann::json;

// The key W3C gives element references in JSON.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
constexpr std::chrono::seconds kRequestLimit{60};
constexpr std::chrono::seconds kShotLimit{15};
constexpr std::chrono::milliseconds kPollPause{100};

Result<json> read_reply(const std::string& what, const httplib::Result& reply) {
  if (!reply) return tallowen::fail(fmt::format("{}: {}", what, httplib::to_string(reply.error())));
  json body = json::parse(reply->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return tallowen::fail(fmt::format("{}: HTTP {} with a reply that is not JSON", what, reply->status));
  }
  json value = body.value("value", json());
  if (reply->status != 200) {
    const std::string error = value.is_object() ? value.value("error", "") : "";
    const std::string message = value.is_object() ? value.value("message", "") : "";
    return tallowen::fail(fmt::format("{}: HTTP {} {} {}", what, reply->status, error, message));
  }
  return value;
}

std::unique_ptr<httplib::Client> new_client(uint16_t port, std::chrono::seconds limit) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_connection_timeout(std::chrono::seconds(10));
  client->set_read_timeout(limit);
  client->set_write_timeout(std::chrono::seconds(10));
  return client;
}

}  // namespace

WebDriverSession::WebDriverSession(std::unique_ptr<httplib::Client> client, std::string id)
    : client_(std::move(client)), id_(std::move(id)) {}

Result<std::unique_ptr<WebDriverSession>> WebDriverSession::open(uint16_t port, const json& capabilities,
                                                                 std::chrono::seconds limit) {
  auto client = new_client(port, limit);
  const json request = {{"capabilities", {{"alwaysMatch", capabilities}}}};
  auto value = read_reply("new session", client->Post("/session", request.dump(), "application/json"));
  if (!value) return tallowen::fail(std::move(value.error()));
  const std::string id = value->value("sessionId", "");
  if (id.empty()) return tallowen::fail("new session: no session id in the reply");
  client->set_read_timeout(kRequestLimit);
  return std::unique_ptr<WebDriverSession>(new WebDriverSession(std::move(client), id));
}

WebDriverSession::~WebDriverSession() {
  if (on_close_) on_close_(*this);
  (void)call("DELETE", "");
}

Result<json> WebDriverSession::call(const std::string& method, const std::string& path, const json& body) {
  const std::string target = fmt::format("/session/{}{}", id_, path);
  const std::string what = fmt::format("{} {}", method, path.empty() ? "/session" : path);
  if (method == "GET") return read_reply(what, client_->Get(target));
  if (method == "DELETE") return read_reply(what, client_->Delete(target));
  return read_reply(what, client_->Post(target, body.is_null() ? "{}" : body.dump(), "application/json"));
}

Result<std::optional<std::string>> WebDriverSession::find(const std::string& css) {
  const char* strategy = css.starts_with("/") ? "xpath" : "css selector";
  auto found = call("POST", "/elements", {{"using", strategy}, {"value", css}});
  if (!found) return tallowen::fail(std::move(found.error()));
  if (!found->is_array() || found->empty()) return std::optional<std::string>();
  return std::optional<std::string>(found->at(0).value(kElementKey, ""));
}

namespace {

// A request that met the page while it was being replaced (a reload, a new document, whose nodes the old
// document's search found stale): the wait goes on.
bool page_was_changing(const std::string& error) {
  return error.find("before the unload event") != std::string::npos || error.find("no such frame") != std::string::npos ||
         error.find("stale element reference") != std::string::npos;
}

}  // namespace

Result<std::string> WebDriverSession::wait_for(const std::string& css, std::chrono::milliseconds limit,
                                               const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (true) {
    if (!text.empty() && !css.starts_with("/")) {
      // Every match is looked at in the page, in one step: a screen that redraws cannot leave a stale reference.
      auto shown = execute(
          "return [...document.querySelectorAll(arguments[0])].find((e) => e.innerText.includes(arguments[1])) ?? null;",
          json::array({css, text}));
      if (!shown && !page_was_changing(shown.error())) return tallowen::fail(std::move(shown.error()));
      if (shown && shown->is_object() && shown->contains(kElementKey)) return shown->value(kElementKey, "");
      last = shown ? "no match showing it" : shown.error();
    } else {
      auto found = find(css);
      if (!found && !page_was_changing(found.error())) return tallowen::fail(std::move(found.error()));
      if (!found) {
        last = found.error();
      } else if (*found) {
        if (text.empty()) return **found;
        auto shown = this->text(**found);
        if (shown && shown->find(text) != std::string::npos) return **found;
        last = shown ? *shown : shown.error();
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return tallowen::fail(fmt::format("no element {}{} within {} ms (last text: {})", css,
                                        text.empty() ? "" : fmt::format(" showing \"{}\"", text), limit.count(), last));
    }
    std::this_thread::sleep_for(kPollPause);
  }
}

Status WebDriverSession::click(const std::string& element) {
  auto done = call("POST", fmt::format("/element/{}/click", element));
  if (!done) return tallowen::fail(std::move(done.error()));
  return {};
}

Status WebDriverSession::type(const std::string& element, const std::string& keys) {
  auto done = call("POST", fmt::format("/element/{}/value", element), {{"text", keys}});
  if (!done) return tallowen::fail(std::move(done.error()));
  return {};
}

Status WebDriverSession::enter_frame(const std::string& element) {
  auto done = call("POST", "/frame", {{"id", {{kElementKey, element}}}});
  if (!done) return tallowen::fail(std::move(done.error()));
  return {};
}

Status WebDriverSession::leave_frames() {
  auto done = call("POST", "/frame", {{"id", nullptr}});
  if (!done) return tallowen::fail(std::move(done.error()));
  return {};
}

Status WebDriverSession::resize_window(int width, int height) {
  auto done = call("POST", "/window/rect", {{"width", width}, {"height", height}});
  if (!done) return tallowen::fail(std::move(done.error()));
  return {};
}

Result<std::string> WebDriverSession::text(const std::string& element) {
  auto shown = call("GET", fmt::format("/element/{}/text", element));
  if (!shown) return tallowen::fail(std::move(shown.error()));
  return shown->is_string() ? shown->get<std::string>() : std::string();
}

Result<json> WebDriverSession::execute(const std::string& script, const json& arguments) {
  return call("POST", "/execute/sync", {{"script", script}, {"args", arguments}});
}

Result<json> WebDriverSession::execute_async(const std::string& script, const json& arguments) {
  return call("POST", "/execute/async", {{"script", script}, {"args", arguments}});
}

Status WebDriverSession::wait_until(const std::string& script, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto answer = execute(script);
    if (!answer && !page_was_changing(answer.error())) return tallowen::fail(std::move(answer.error()));
    if (answer && *answer == true) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return tallowen::fail(fmt::format("still false after {} ms: {}", limit.count(), script));
    }
    std::this_thread::sleep_for(kPollPause);
  }
}

Status WebDriverSession::screenshot(const std::filesystem::path& file) {
  // A shot taken right after a change may show the frame before it: let two frames pass first. WebKit sends
  // the shot with the next painted frame, and a page where nothing changes paints none, so a one-pixel dot in a
  // corner flickers between two almost transparent shades for three seconds (then goes away).
  const std::string prepare =
      "const done = arguments[arguments.length - 1];"
      "const dot = document.createElement('div');"
      "dot.style.cssText = 'position:fixed;left:0;bottom:0;width:1px;height:1px;pointer-events:none;"
      "z-index:2147483647';"
      "document.body.appendChild(dot);"
      "let n = 0;"
      "const timer = setInterval(() => {"
      "  dot.style.background = n++ % 2 ? 'rgba(0,0,0,0.01)' : 'rgba(0,0,0,0.02)';"
      "  if (n > 60) { clearInterval(timer); dot.remove(); }"
      "}, 50);"
      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));";
  auto frames = execute_async(prepare);
  if (!frames) return tallowen::fail(std::move(frames.error()));
  client_->set_read_timeout(kShotLimit);
  auto encoded = call("GET", "/screenshot");
  client_->set_read_timeout(kRequestLimit);
  if (!encoded) return tallowen::fail(std::move(encoded.error()));
  if (!encoded->is_string()) return tallowen::fail("screenshot: the reply holds no image");
  const std::string text = encoded->get<std::string>();
  std::string png(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(png.data()), png.size(), text.data(), text.size(), "\n\r ",
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return tallowen::fail("screenshot: the image is not Base64");
  }
  png.resize(length);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << png;
  if (!out) return tallowen::fail(fmt::format("screenshot: cannot write {}", file.string()));
  return {};
}

Status WebDriverSession::click_css(const std::string& css) {
  // An element that is there but not yet laid out to be clicked (a panel still opening on a busy machine) is
  // clicked again until it can be, within the same limit as the wait for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    auto element = wait_for(css);
    if (!element) return tallowen::fail(std::move(element.error()));
    Status clicked = click(*element);
    if (clicked || clicked.error().find("element not interactable") == std::string::npos) return clicked;
    if (std::chrono::steady_clock::now() >= deadline) {
      // Where the element is, the viewport, and what the page shows at the element's centre.
      const auto layout = execute(
          "const e = arguments[0]; const r = e.getBoundingClientRect();"
          "const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
          "return {box: [r.x, r.y, r.width, r.height], viewport: [innerWidth, innerHeight],"
          "        at_centre: hit ? hit.outerHTML.slice(0, 160) : null};",
          json::array({{{kElementKey, *element}}}));
      return tallowen::fail(fmt::format("{} ({})", clicked.error(), layout ? layout->dump() : layout.error()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Status WebDriverSession::drag(const std::vector<std::pair<int, int>>& path) {
  if (path.empty()) return tallowen::fail("a drag needs at least one point");
  auto to = [](int x, int y) { return json{{"type", "pointerMove"}, {"duration", 30}, {"origin", "viewport"}, {"x", x}, {"y", y}}; };
  json steps = json::array({to(path[0].first, path[0].second), {{"type", "pointerDown"}, {"button", 0}}});
  for (std::size_t i = 1; i < path.size(); ++i) steps.push_back(to(path[i].first, path[i].second));
  steps.push_back({{"type", "pointerUp"}, {"button", 0}});
  const json actions = {{"actions", json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps}}})}};
  auto done = call("POST", "/actions", actions);
  if (!done) return tallowen::fail(std::move(done.error()));
  return {};
}

Status WebDriverSession::press_keys(const std::vector<std::string>& keys) {
  json steps = json::array();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Shift stays down for the key after it.
    if (keys[i] == "\uE008" && i + 1 < keys.size()) {
      steps.push_back({{"type", "keyDown"}, {"value", keys[i]}});
      steps.push_back({{"type", "keyDown"}, {"value", keys[i + 1]}});
      steps.push_back({{"type", "keyUp"}, {"value", keys[i + 1]}});
      steps.push_back({{"type", "keyUp"}, {"value", keys[i]}});
      ++i;
      continue;
    }
    steps.push_back({{"type", "keyDown"}, {"value", keys[i]}});
    steps.push_back({{"type", "keyUp"}, {"value", keys[i]}});
  }
  const json actions = {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}})}};
  auto done = call("POST", "/actions", actions);
  if (!done) return tallowen::fail(std::move(done.error()));
  return {};
}

Status WebDriverSession::type_css(const std::string& css, const std::string& keys) {
  auto element = wait_for(css);
  if (!element) return tallowen::fail(std::move(element.error()));
  return type(*element, keys);
}

}  // namespace tallowen::test
