#include "platform/linux/pixbuf/pixbuf_icon_renderer.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace tallowen::platform {

namespace {

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The loader's type from the file name: sniffing the content would need the desktop's MIME database, which a
// changed XDG_DATA_DIRS can hide. None lets the loader sniff.
const char* loader_type(const std::filesystem::path& image) {
  const std::string extension = image.extension().string();
  if (extension == ".svg") return "svg";
  if (extension == ".xpm") return "xpm";
  if (extension == ".png") return "png";
  return nullptr;
}

// Scales the image to fit the square, keeping its aspect ratio.
void fit_square(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  const int size = *static_cast<const int*>(data);
  if (width <= 0 || height <= 0) return;
  const double scale = static_cast<double>(size) / std::max(width, height);
  gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(width * scale + 0.5)),
                             std::max(1, static_cast<int>(height * scale + 0.5)));
}

// The bytes of an icon file: a regular file (links followed: themes are full of them) of at most kMaxIconBytes.
// A FIFO or a device never blocks the open and is refused, so that no path can hang or flood the helper.
Result<std::string> read_icon_file(const std::filesystem::path& image) {
  const int fd = ::open(image.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(last_os_error());
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(last_os_error());
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  const std::string too_large = fmt::format("larger than {} bytes", kMaxIconBytes);
  if (static_cast<uint64_t>(info.st_size) > kMaxIconBytes) return fail(too_large);
  std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t length = 0;
  // One byte more than the file holds tells a file that grew since.
  while (length < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + length, bytes.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(last_os_error());
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  if (length > kMaxIconBytes) return fail(too_large);
  bytes.resize(length);
  return bytes;
}

Result<std::string> render_one(const std::filesystem::path& image, int size) {
  const Result<std::string> contents = read_icon_file(image);
  if (!contents) return fail(fmt::format("render {}: {}", image.string(), contents.error()));
  GError* error = nullptr;
  const char* type = loader_type(image);
  GdkPixbufLoader* loader = type != nullptr ? gdk_pixbuf_loader_new_with_type(type, &error) : gdk_pixbuf_loader_new();
  if (loader == nullptr) return fail(fmt::format("render {}: {}", image.string(), take_error(error)));
  g_signal_connect(loader, "size-prepared", G_CALLBACK(fit_square), &size);
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(contents->data()),
                                               contents->size(), &error);
  // Closed in every case, so that the loader never complains about an unfinished image.
  GError* close_error = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &close_error : nullptr);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) {
    g_object_unref(loader);
    return fail(fmt::format("render {}: {}", image.string(),
                            take_error(error != nullptr ? error : close_error)));
  }
  gchar* buffer = nullptr;
  gsize png_length = 0;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &png_length, "png", &error, nullptr);
  g_object_unref(loader);  // owns the pixbuf
  if (!saved) return fail(fmt::format("render {}: {}", image.string(), take_error(error)));
  std::string png(buffer, png_length);
  g_free(buffer);
  return png;
}

}  // namespace

std::vector<Result<std::string>> render_icons_with_pixbuf(const std::vector<std::filesystem::path>& images, int size) {
  std::vector<Result<std::string>> rendered;
  rendered.reserve(images.size());
  for (const std::filesystem::path& image : images) rendered.push_back(render_one(image, size));
  return rendered;
}

}  // namespace tallowen::platform
