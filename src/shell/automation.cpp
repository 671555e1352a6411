#include "shell/automation.hpp"

#include <webkit2/webkit2.h>

#include <cstdio>

namespace tallowen::shell {

namespace {

struct AutomationData {
  std::string name;
  std::string version;
  std::function<WebKitWebView*()> main_view;
};

WebKitWebView* hand_over_main_view(WebKitAutomationSession*, gpointer user_data) {
  // The view stays the window's; the session does not own it.
  return static_cast<AutomationData*>(user_data)->main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer user_data) {
  const auto* data = static_cast<AutomationData*>(user_data);
  unsigned major = 0;
  unsigned minor = 0;
  unsigned micro = 0;
  std::sscanf(data->version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, data->name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_over_main_view), user_data);
}

}  // namespace

void allow_automation(WebKitWebContext* context, const std::string& name, const std::string& version,
                      std::function<WebKitWebView*()> main_view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect_data(context, "automation-started", G_CALLBACK(on_automation_started),
                        new AutomationData{name, version, std::move(main_view)},
                        [](gpointer data, GClosure*) { delete static_cast<AutomationData*>(data); },
                        GConnectFlags{});
}

}  // namespace tallowen::shell
