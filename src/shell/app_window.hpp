// The main window: a GTK window holding the web view that shows the application's page, the page's bridge
// (the message handler "tallowen" with replies, the per-launch token given to the top frame of the
// application's own pages), and the navigation rules: the main frame stays on the application's scheme,
// frames may show https pages, and new windows are refused. A main-frame document that slips past the
// policy checks (about:blank is loaded without asking) is replaced by the application's page at once.
// Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/shell.hpp"
#include "platform/result.hpp"
#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace tallowen::shell {

// The window's first size and its minimum on a monitor whose work area (the screen less the desktop's panels)
// is `area_width` x `area_height`: the description's sizes, each cut to the work area, so that the whole window
// and its title bar's buttons are on the screen. An empty work area (no monitor known) cuts nothing.
struct WindowSizes {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t min_width = 0;
  uint32_t min_height = 0;
  bool operator==(const WindowSizes&) const = default;
};
WindowSizes fit_to_work_area(const runtime::MainWindowSpec& spec, int area_width, int area_height);

struct AppWindowHooks {
  // A close request (the window manager's or the page's): true when the close is cancelled.
  std::function<bool()> close_requested;
  // The window is gone (closed for real).
  std::function<void()> destroyed;
  // A command of the page: false when its name is unknown.
  std::function<bool(runtime::Invocation)> invoke;
};

class AppWindow {
 public:
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // Creates the window (not shown) and starts loading the page the window description names. A view created
  // for automation closes the window for real when the driver ends its session.
  static tallowen::Result<std::unique_ptr<AppWindow>> create(WebKitWebContext* context,
                                                             const runtime::MainWindowSpec& spec, std::string token,
                                                             std::string version, MainThread main_thread,
                                                             AppWindowHooks hooks, bool automation = false);

  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

  // Runs an event script in the page, when the main frame shows an application page. While a document is being
  // loaded the scripts wait (the newest kHeldEventLimit) and run in order once it is there, whose start script
  // keeps them until the page listens.
  void deliver(const std::string& script);
  void perform(WindowAction action);

 private:
  AppWindow() = default;
  // One message of the page (its JSON text), answered through `reply`.
  void on_message(const std::string& json_text, WebKitScriptMessageReply* reply, JSCContext* js_context);
  void deliver_held();

  static constexpr std::size_t kHeldEventLimit = 256;

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  bool destroyed_ = false;
  // False from the start of a load until its document is there: events wait in held_ meanwhile.
  bool document_ready_ = false;
  bool first_load_finished_ = false;
  std::deque<std::string> held_;
  std::string home_uri_;
  std::string token_;
  std::string version_;
  MainThread main_thread_;
  AppWindowHooks hooks_;
};

}  // namespace tallowen::shell
