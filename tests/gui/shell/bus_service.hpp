// A stand-in for a desktop service in the shell's tests: one object exported on the session bus under the
// service's well-known name. Both go with the stand-in, so that the calls of a later test never reach one that
// is gone.
#pragma once

#include <gio/gio.h>

#include "support/shell_harness.hpp"

namespace tallowen::test {

class BusService {
 public:
  BusService() = default;
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;
  ~BusService() {
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // Exports the object (its one interface described by `introspection`, answered by `vtable` with `user_data`)
  // and takes the name; false when the session bus is not there, the object could not be exported or the name
  // not taken.
  bool start(const char* name, const char* path, const char* introspection, const GDBusInterfaceVTable* vtable,
             gpointer user_data) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) return false;
    info_ = g_dbus_node_info_new_for_xml(introspection, nullptr);
    if (info_ == nullptr) return false;
    registration_ = g_dbus_connection_register_object(bus_, path, info_->interfaces[0], vtable, user_data, nullptr,
                                                      nullptr);
    if (registration_ == 0) return false;
    owner_ = g_bus_own_name_on_connection(
        bus_, name, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<BusService*>(self)->owned_ = true; },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<BusService*>(self)->lost_ = true; }, this,
        nullptr);
    return run_until([this] { return owned_ || lost_; }) && owned_;
  }

  GDBusConnection* bus() const { return bus_; }

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  bool lost_ = false;
};

}  // namespace tallowen::test
