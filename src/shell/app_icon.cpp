#include "shell/app_icon.hpp"

#include <gtk/gtk.h>

#include <string_view>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"

namespace tallowen::shell {

namespace {

// Decodes one render with the PNG loader GdkPixbuf has built in.
tallowen::Result<GdkPixbuf*> decode(const AppIconPng& icon) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (loader != nullptr && gdk_pixbuf_loader_write(loader, icon.png.data(), icon.png.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    GdkPixbuf* pixbuf = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    g_object_unref(loader);
    return pixbuf;
  }
  std::string cause = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  if (loader != nullptr) {
    (void)gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
  return tallowen::fail(fmt::format("application icon {}: {}", icon.size, cause));
}

}  // namespace

tallowen::Status use_app_icon_for_windows() {
  GList* pixbufs = nullptr;
  tallowen::Status status;
  for (const AppIconPng& icon : app_icon_pngs()) {
    auto pixbuf = decode(icon);
    if (!pixbuf) {
      status = tallowen::fail(std::move(pixbuf.error()));
      break;
    }
    pixbufs = g_list_append(pixbufs, *pixbuf);
  }
  if (status) gtk_window_set_default_icon_list(pixbufs);
  g_list_free_full(pixbufs, g_object_unref);
  return status;
}

tallowen::Result<std::filesystem::path> write_app_icon_file(const std::filesystem::path& folder, int size) {
  for (const AppIconPng& icon : app_icon_pngs()) {
    if (icon.size != size) continue;
    const std::filesystem::path file = folder / fmt::format("tallowen-{}.png", size);
    const std::string_view bytes(reinterpret_cast<const char*>(icon.png.data()), icon.png.size());
    if (auto written = tallowen::platform::replace_file_atomically(file, bytes); !written)
      return tallowen::fail(std::move(written.error()));
    return file;
  }
  return tallowen::fail(fmt::format("application icon {}: no render of that size", size));
}

}  // namespace tallowen::shell
