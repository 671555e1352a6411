#include "shell/app_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/embedded_account_service.hpp"
#include "app/router.hpp"
#include "platform/free_memory.hpp"
#include "platform/log.hpp"
#include "shell/sound_files.hpp"
#include "shell/web_context.hpp"

namespace tallowen::shell {

namespace {

constexpr std::string_view kTarget = "tallowen::shell";

// Settles the page's call with the reply's JSON text, which the page parses once: a large answer crosses to the
// page's process as one string instead of being built into a script value here and copied over piece by piece.
void reply_now(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& reply_json) {
  JSCValue* value = jsc_value_new_string(context, reply_json.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Answers a message once, on the main thread: with the command's reply, or, when the command was dropped
// without an answer, with an error, so that the page's promise always settles.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, MainThread main_thread)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(static_cast<JSCContext*>(g_object_ref(context))),
        main_thread_(std::move(main_thread)) {}
  ~PendingReply() {
    if (!answered_.exchange(true)) send(reply_with_error("the command ended without an answer"));
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const runtime::CommandReply& reply) {
    if (answered_.exchange(true)) return;
    send(reply ? reply_with_value(*reply) : reply_with_error(reply.error()));
  }

 private:
  void send(std::string reply_json) {
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    main_thread_.run_or_post([reply, context, reply_json = std::move(reply_json)] {
      reply_now(reply, context, reply_json);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  MainThread main_thread_;
  std::atomic<bool> answered_{false};
};

const char* request_uri(WebKitURIRequest* request) {
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = request_uri(webkit_navigation_action_get_request(action));
      if (navigation_allowed(uri)) return FALSE;
      tallowen::platform::log_warn(kTarget, "refused navigation to {}", uri_origin(uri));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      tallowen::platform::log_warn(kTarget, "refused a new window for {}",
                                   uri_origin(request_uri(webkit_navigation_action_get_request(action))));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri = request_uri(webkit_response_policy_decision_get_request(response));
      if (main_frame_document_allowed(uri)) return FALSE;
      tallowen::platform::log_warn(kTarget, "refused navigation to {}", uri_origin(uri));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Two seconds after the page's first load its first screen has been answered: the buffers of the start (assets,
// set-up, first replies) are freed by then, and their pages go back to the system.
void release_memory_once_settled() {
  g_timeout_add_seconds(2, +[](gpointer) {
    tallowen::platform::release_free_memory();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// The work area of the monitor the window opens on: the one under the pointer (where window managers place a
// new window), else the primary one, else the first; empty when the display has none.
GdkRectangle work_area() {
  GdkRectangle area{};
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return area;
  GdkMonitor* monitor = nullptr;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  if (GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr; pointer != nullptr) {
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

}  // namespace

WindowSizes fit_to_work_area(const runtime::MainWindowSpec& spec, int area_width, int area_height) {
  const auto cut = [](uint32_t size, int area) { return area > 0 ? std::min(size, static_cast<uint32_t>(area)) : size; };
  return {cut(spec.width, area_width), cut(spec.height, area_height), cut(spec.min_width, area_width),
          cut(spec.min_height, area_height)};
}

AppWindow::~AppWindow() {
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    webkit_user_content_manager_unregister_script_message_handler(content_, std::string(kMessageHandler).c_str());
    g_object_unref(content_);
  }
  if (window_ != nullptr && !destroyed_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

tallowen::Result<std::unique_ptr<AppWindow>> AppWindow::create(WebKitWebContext* context,
                                                               const runtime::MainWindowSpec& spec, std::string token,
                                                               std::string version, MainThread main_thread,
                                                               AppWindowHooks hooks, bool automation) {
  std::unique_ptr<AppWindow> created(new AppWindow());
  AppWindow* self = created.get();
  self->home_uri_ = app_page_uri(spec.page);
  self->token_ = std::move(token);
  self->version_ = std::move(version);
  self->main_thread_ = std::move(main_thread);
  self->hooks_ = std::move(hooks);

  // The bridge: the token script for the top frame of application pages, and the message handler.
  self->content_ = webkit_user_content_manager_new();
  const std::string allowed_pages = fmt::format("{}://{}/*", kAppScheme, kAppHost);
  const char* allow_list[] = {allowed_pages.c_str(), nullptr};
  const std::string sound_base = page_sound_base();
  WebKitUserScript* script =
      webkit_user_script_new(launch_script(self->token_, sound_base, app::account_service_is_local()).c_str(),
                             WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(self->content_, script);
  webkit_user_script_unref(script);
  const std::string handler(kMessageHandler);
  g_signal_connect(self->content_, fmt::format("script-message-with-reply-received::{}", handler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer user_data) -> gboolean {
                     gchar* json = jsc_value_to_json(value, 0);
                     static_cast<AppWindow*>(user_data)->on_message(json != nullptr ? json : "", reply,
                                                                     jsc_value_get_context(value));
                     g_free(json);
                     return TRUE;
                   }),
                   self);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(self->content_, handler.c_str(),
                                                                              nullptr))
    return tallowen::fail("register the page's message handler failed");

  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  const std::string media_policy = media_content_policy(sound_base);
  // Built through gtk_widget_new, which nothing else of ours calls: the leak checks name that function for
  // WebKit's own allocations while the view is constructed, and see every other GObject of ours.
  self->view_ = WEBKIT_WEB_VIEW(gtk_widget_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                               self->content_, "website-policies", policies,
                                               "default-content-security-policy", media_policy.c_str(),
                                               "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(policies);
  apply_app_view_settings(self->view_);

  g_signal_connect(self->view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(self->view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  g_signal_connect(self->view_, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                     webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(self->view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
                     if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                     tallowen::platform::log_warn(kTarget, "the page's process ended unexpectedly; reloading");
                     webkit_web_view_reload(view);
                   }),
                   nullptr);

  g_signal_connect(self->view_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer user_data) {
                     auto* window = static_cast<AppWindow*>(user_data);
                     if (event == WEBKIT_LOAD_STARTED) {
                       window->document_ready_ = false;
                       return;
                     }
                     // A load that failed leaves the document that was there: events go to it again.
                     if (event == WEBKIT_LOAD_FINISHED) {
                       window->document_ready_ = true;
                       window->deliver_held();
                       if (!window->first_load_finished_) release_memory_once_settled();
                       window->first_load_finished_ = true;
                       return;
                     }
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     const char* uri = webkit_web_view_get_uri(view);
                     if (uri != nullptr && main_frame_document_allowed(uri)) {
                       window->document_ready_ = true;
                       window->deliver_held();
                       return;
                     }
                     tallowen::platform::log_warn(kTarget, "refused navigation to {}", uri_origin(uri != nullptr ? uri : ""));
                     webkit_web_view_load_uri(view, window->home_uri_.c_str());
                   }),
                   self);

  self->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(self->window_, spec.title.c_str());
  const GdkRectangle area = work_area();
  const WindowSizes sizes = fit_to_work_area(spec, area.width, area.height);
  gtk_window_set_default_size(self->window_, static_cast<gint>(sizes.width), static_cast<gint>(sizes.height));
  GdkGeometry limits{};
  limits.min_width = static_cast<gint>(sizes.min_width);
  limits.min_height = static_cast<gint>(sizes.min_height);
  gtk_window_set_geometry_hints(self->window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(self->window_, spec.resizable);
  gtk_window_set_decorated(self->window_, spec.decorations);
  gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(self->view_));
  gtk_widget_show(GTK_WIDGET(self->view_));
  g_signal_connect(self->window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer user_data) -> gboolean {
                     auto* window = static_cast<AppWindow*>(user_data);
                     return window->hooks_.close_requested && window->hooks_.close_requested() ? TRUE : FALSE;
                   }),
                   self);
  g_signal_connect(self->window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer user_data) {
                     auto* window = static_cast<AppWindow*>(user_data);
                     window->destroyed_ = true;
                     if (window->hooks_.destroyed) window->hooks_.destroyed();
                   }),
                   self);
  if (automation) {
    // The driver's end of session: the window goes for real, which ends the program.
    g_signal_connect(self->view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer user_data) {
                       gtk_widget_destroy(GTK_WIDGET(static_cast<AppWindow*>(user_data)->window_));
                     }),
                     self);
  }
  if (spec.visible) gtk_widget_show(GTK_WIDGET(self->window_));

  webkit_web_view_load_uri(self->view_, self->home_uri_.c_str());
  return created;
}

void AppWindow::deliver(const std::string& script) {
  if (destroyed_) return;
  if (!document_ready_) {
    if (held_.size() == kHeldEventLimit) held_.pop_front();
    held_.push_back(script);
    return;
  }
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr || !is_app_uri(uri)) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void AppWindow::deliver_held() {
  std::deque<std::string> held = std::exchange(held_, {});
  for (const std::string& script : held) deliver(script);
}

void AppWindow::perform(WindowAction action) {
  if (destroyed_) return;
  switch (action) {
    case WindowAction::close:
      gtk_window_close(window_);
      return;
    case WindowAction::minimize:
      gtk_window_iconify(window_);
      return;
    case WindowAction::toggle_maximize:
      if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
      } else {
        gtk_window_maximize(window_);
      }
      return;
    case WindowAction::start_dragging: {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
      GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer == nullptr) return;
      gint x = 0;
      gint y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
      return;
    }
  }
}

void AppWindow::on_message(const std::string& json_text, WebKitScriptMessageReply* reply, JSCContext* js_context) {
  // Only the application's own page may talk to the backend: the main frame must show an application page and
  // the message must carry this launch's token, which only that page's top frame was given.
  const char* shown = webkit_web_view_get_uri(view_);
  if (shown == nullptr || !is_app_uri(shown)) {
    reply_now(reply, js_context, reply_with_error(kBridgeRefused));
    return;
  }
  auto request = read_page_message(json_text, token_);
  if (!request) {
    tallowen::platform::log_debug(kTarget, "bridge message refused: {}", request.error());
    reply_now(reply, js_context, reply_with_error(request.error()));
    return;
  }
  if (auto* invoke = std::get_if<InvokeRequest>(&*request)) {
    auto pending = std::make_shared<PendingReply>(reply, js_context, main_thread_);
    runtime::Invocation invocation{invoke->command, std::move(invoke->args),
                               [pending](runtime::CommandReply answer) { pending->answer(answer); }};
    if (!hooks_.invoke || !hooks_.invoke(std::move(invocation)))
      pending->answer(tallowen::fail(app::command_not_found(invoke->command)));
    return;
  }
  if (const auto* window_request = std::get_if<WindowRequest>(&*request)) {
    perform(window_request->action);
    reply_now(reply, js_context, reply_with_value("null"));
    return;
  }
  reply_now(reply, js_context, reply_with_value(nlohmann::json(version_).dump()));
}

}  // namespace tallowen::shell
