// A tray host for tests: the StatusNotifierWatcher on the session bus, which takes every item that registers (at
// once, or when the test lets it), and asynchronous calls to the registered item's menu (com.canonical.dbusmenu),
// answered on the main loop.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/shell/bus_service.hpp"
#include "support/shell_harness.hpp"

namespace tallowen::test {

class FakeTrayHost {
 public:
  // Owns the watcher's name; false when the session bus is not there or the name could not be taken.
  bool start() {
    static const char* kXml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "</interface></node>";
    static const GDBusInterfaceVTable kVtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer user_data) {
          auto* host = static_cast<FakeTrayHost*>(user_data);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* path = nullptr;
            g_variant_get(parameters, "(&s)", &path);
            host->item_ = std::make_pair(std::string(sender), std::string(path));
            if (host->holding_) {
              host->held_.push_back(invocation);
              return;
            }
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer) -> GVariant* {
          if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
          if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    if (!service_.start("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kXml, &kVtable, this)) return false;
    bus_ = service_.bus();
    return true;
  }

  ~FakeTrayHost() { release_registrations(); }

  // Leaves items that register waiting for the host's answer until release_registrations(), as a host that is
  // slow to answer.
  void hold_registrations() { holding_ = true; }
  void release_registrations() {
    holding_ = false;
    for (GDBusMethodInvocation* invocation : held_) g_dbus_method_invocation_return_value(invocation, nullptr);
    held_.clear();
  }

  // The registered item: its bus name and object path.
  const std::optional<std::pair<std::string, std::string>>& item() const { return item_; }

  // Calls a method of the registered item (on the main loop) and answers its reply. The reply's state is shared
  // with the callback, which may come after this call gave up waiting.
  std::optional<GVariant*> call(const std::string& path, const char* interface, const char* method,
                                GVariant* parameters) {
    struct Call {
      bool done = false;
      GVariant* reply = nullptr;
      ~Call() {
        if (reply != nullptr) g_variant_unref(reply);
      }
    };
    const auto call = std::make_shared<Call>();
    g_dbus_connection_call(
        bus_, item_->first.c_str(), path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer user_data) {
          const std::unique_ptr<std::shared_ptr<Call>> held(static_cast<std::shared_ptr<Call>*>(user_data));
          (*held)->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          (*held)->done = true;
        },
        new std::shared_ptr<Call>(call));
    if (!run_until([&] { return call->done; }) || call->reply == nullptr) return std::nullopt;
    return std::exchange(call->reply, nullptr);
  }

  // A text property of the registered item (org.kde.StatusNotifierItem), such as "IconName".
  std::optional<std::string> item_text(const char* property) {
    auto reply = call(item_->second, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
    if (!reply) return std::nullopt;
    GVariant* boxed = nullptr;
    g_variant_get(*reply, "(v)", &boxed);
    std::optional<std::string> text;
    if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(*reply);
    return text;
  }

  // The item's menu: the object path it names, then the (id, label) of each top-level entry.
  std::vector<std::pair<int, std::string>> menu_entries() {
    auto menu = call(item_->second, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!menu) return {};
    GVariant* boxed = nullptr;
    g_variant_get(*menu, "(v)", &boxed);
    menu_path_ = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(*menu);
    const gchar* no_properties[] = {nullptr};
    auto layout = call(menu_path_, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii^as)", 0, -1, no_properties));
    if (!layout) return {};
    std::vector<std::pair<int, std::string>> entries;
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(*layout, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed_child = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed_child);
      gint32 id = 0;
      GVariant* properties = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      properties = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      if (g_variant_lookup(properties, "label", "&s", &label)) entries.emplace_back(id, label);
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed_child);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(*layout);
    return entries;
  }

  // A middle click on the icon, as a tray host reports it to the item.
  bool secondary_activate() {
    auto reply = call(item_->second, "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0));
    if (!reply) return false;
    g_variant_unref(*reply);
    return true;
  }

  // Clicks the menu entry as a tray host does.
  bool click(int id) {
    auto reply = call(menu_path_, "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u));
    if (!reply) return false;
    g_variant_unref(*reply);
    return true;
  }

 private:
  BusService service_;
  GDBusConnection* bus_ = nullptr;  // the service's
  std::optional<std::pair<std::string, std::string>> item_;
  std::string menu_path_;
  bool holding_ = false;
  std::vector<GDBusMethodInvocation*> held_;
};

}  // namespace tallowen::test
