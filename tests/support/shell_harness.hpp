// Helpers for tests of the GTK desktop shell (they link the shell): a desktop session per test (Xvfb, a
// private session bus, private XDG folders), running the main loop until something happened or a generous
// deadline passed, calling a script in the page, and small embedded front ends built in the test.
#pragma once

#include <brotli/encode.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/assets.hpp"
#include "platform/result.hpp"
#include "support/desktop_session.hpp"
#include "support/test_env.hpp"

namespace tallowen::test {

// Deadlines for events from outside this process (X server, web process, child programs), generous for a
// loaded machine; a test never waits for them when things work.
inline constexpr std::chrono::seconds kOutsideDeadline{90};

// A private desktop for tests: one X server and one session bus (when dbus-daemon is installed) for the whole
// test program (GTK and GDBus keep their first display and bus), and fresh XDG folders for each test.
class DesktopSession {
 public:
  // Answers why the session could not be started.
  std::optional<std::string> start() {
    Shared& shared = Shared::get();
    if (shared.error) return shared.error;
    for (const char* folder : {"data", "config", "state", "cache", "home"}) {
      std::filesystem::create_directories(dir_ / folder);
    }
    std::filesystem::create_directories(runtime_dir());
    ::chmod(runtime_dir().c_str(), 0700);
    set("XDG_DATA_HOME", (dir_ / "data").string());
    set("XDG_CONFIG_HOME", (dir_ / "config").string());
    set("XDG_STATE_HOME", (dir_ / "state").string());
    set("XDG_CACHE_HOME", (dir_ / "cache").string());
    set("XDG_RUNTIME_DIR", runtime_dir().string());
    set("HOME", (dir_ / "home").string());
    return std::nullopt;
  }

  // The private session bus, or why it did not start. Only a machine without dbus-daemon has no bus to start: a
  // test that needs one skips there, and fails on any other reason.
  bool has_session_bus() const { return Shared::get().bus != nullptr; }
  static bool bus_program_installed() { return find_program("dbus-daemon").has_value(); }
  const std::string& bus_error() const { return Shared::get().bus_error; }
  const XvfbServer& xvfb() const { return *Shared::get().xvfb; }
  const PrivateSessionBus* bus() const { return Shared::get().bus.get(); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path runtime_dir() const { return dir_ / "runtime"; }

 private:
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  struct Shared {
    TempDir dir;
    std::unique_ptr<XvfbServer> xvfb;
    std::unique_ptr<PrivateSessionBus> bus;
    std::string bus_error;  // why `bus` is missing
    std::optional<std::string> error;

    static Shared& get() {
      static Shared shared;
      return shared;
    }

   private:
    Shared() {
      auto server = XvfbServer::start();
      if (!server) {
        error = server.error();
        return;
      }
      xvfb = std::move(*server);
      set("DISPLAY", xvfb->display());
      set("NO_AT_BRIDGE", "1");
      set("GDK_BACKEND", "x11");
      ::unsetenv("WAYLAND_DISPLAY");
      if (auto started = PrivateSessionBus::start(dir / "bus")) {
        bus = std::move(*started);
        set("DBUS_SESSION_BUS_ADDRESS", bus->address());
      } else {
        bus_error = std::move(started.error());
        // An address nobody listens on: the session bus fails at once instead of being started on demand.
        set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
      }
    }
  };

  TempDir dir_;
};

// Runs the default main context until `done` answers true (true) or the deadline passed (false).
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = kOutsideDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // A short timer keeps the loop waking up to look at `done` (it may change through other threads).
  const guint ticker = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool reached = done();
  while (!reached && std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, TRUE);
    reached = done();
  }
  g_source_remove(ticker);
  return reached;
}

// Runs `body` as the body of an async function in the page's main world and answers its value as JSON, or
// the exception's text. The answer's state is shared with the callback, which may still come after this call
// gave up waiting (WebKit answers every call, at the latest when the view goes).
inline Result<nlohmann::json> call_js(WebKitWebView* view, const std::string& body) {
  struct Call {
    bool done = false;
    std::optional<std::string> json;
    std::string error;
  };
  const auto call = std::make_shared<Call>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user_data) {
        const std::unique_ptr<std::shared_ptr<Call>> held(static_cast<std::shared_ptr<Call>*>(user_data));
        Call& state = **held;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          state.error = error != nullptr ? error->message : "unknown error";
          g_clear_error(&error);
        } else {
          gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          state.json = json != nullptr ? json : "null";
          g_free(json);
          g_object_unref(value);
        }
        state.done = true;
      },
      new std::shared_ptr<Call>(call));
  if (!run_until([&] { return call->done; })) return fail("the page did not answer in time");
  if (!call->json) return fail(call->error);
  return nlohmann::json::parse(*call->json);
}

// Waits until the view has finished loading an application page.
inline bool wait_for_app_page(WebKitWebView* view) {
  return run_until([view] {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && std::string(uri).starts_with("tallowen://app/") && !webkit_web_view_is_loading(view);
  });
}

// A front end made in the test: files by path ("/index.html"), Brotli-compressed like the embedded table.
class TestAssets {
 public:
  explicit TestAssets(const std::map<std::string, std::string>& files) {
    for (const auto& [path, content] : files) {
      std::vector<std::uint8_t> compressed(BrotliEncoderMaxCompressedSize(content.size()) + 16);
      std::size_t size = compressed.size();
      BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, content.size(),
                            reinterpret_cast<const std::uint8_t*>(content.data()), &size, compressed.data());
      compressed.resize(size);
      paths_.push_back(path);
      blobs_.push_back(std::move(compressed));
      sizes_.push_back(content.size());
    }
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      table_.push_back(tallowen::runtime::EmbeddedAsset{paths_[i], blobs_[i], sizes_[i]});
    }
  }
  std::span<const tallowen::runtime::EmbeddedAsset> table() const { return table_; }

 private:
  std::deque<std::string> paths_;
  std::deque<std::vector<std::uint8_t>> blobs_;
  std::vector<std::size_t> sizes_;
  std::vector<tallowen::runtime::EmbeddedAsset> table_;
};

}  // namespace tallowen::test
