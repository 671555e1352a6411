#include "shell/sound_files.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "cloud/request.hpp"
#include "cloud/service_switch.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"
#include "shell/bridge.hpp"
#include "tallowen/config.hpp"

namespace tallowen::shell {

namespace {

// The longest sound file the application fetches for the page.
constexpr std::size_t kMaxSoundFile = std::size_t{32} << 20;

std::string service_sound_base() { return cloud::follow_service_base_url(tallowen::config::kSoundBaseUrl); }

// One path part decoded, or none when it is empty, a dot segment, or holds a slash or a NUL once decoded.
std::optional<std::string> decoded_part(std::string_view part) {
  gchar* decoded = g_uri_unescape_segment(part.data(), part.data() + part.size(), "/");
  if (decoded == nullptr) return std::nullopt;
  std::string text(decoded);
  g_free(decoded);
  if (text.empty() || text == "." || text == "..") return std::nullopt;
  return text;
}

std::string encoded_part(const std::string& text) {
  gchar* encoded = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out(encoded);
  g_free(encoded);
  return out;
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// A fetched file on its way to the main thread.
struct Fetched {
  WebKitURISchemeRequest* request = nullptr;  // a reference of its own
  tallowen::Result<std::string> body = std::string();
  std::string content_type;
};

gboolean finish_fetched(gpointer data) {
  std::unique_ptr<Fetched> fetched(static_cast<Fetched*>(data));
  if (!fetched->body) {
    tallowen::platform::log_warn("tallowen::shell", "a focus sound could not be fetched: {}", fetched->body.error());
    finish_with_error(fetched->request, fetched->body.error());
  } else {
    auto* bytes = new std::string(std::move(*fetched->body));
    GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer owned) { delete static_cast<std::string*>(owned); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_content_type(response, fetched->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(fetched->request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
  }
  g_object_unref(fetched->request);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string page_sound_base() {
  const std::string base = service_sound_base();
  // Plain http is a local service's: the page reaches its files through the application alone.
  if (!base.starts_with("http://")) return base;
  return fmt::format("{}://{}{}", kAppScheme, kAppHost, kSoundsPath.substr(0, kSoundsPath.size() - 1));
}

std::optional<std::string> sound_file_url(std::string_view path, std::string_view service_sound_base) {
  if (!path.starts_with(kSoundsPath)) return std::nullopt;
  const std::string_view rest = path.substr(kSoundsPath.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  const auto folder = decoded_part(rest.substr(0, slash));
  const auto file = decoded_part(rest.substr(slash + 1));
  if (!folder || !file || !file->ends_with(".mp3")) return std::nullopt;
  return fmt::format("{}/{}/{}", service_sound_base, encoded_part(*folder), encoded_part(*file));
}

void answer_sound_request(WebKitURISchemeRequest* request, std::string_view path) {
  const auto url = sound_file_url(path, service_sound_base());
  if (!url) {
    finish_with_error(request, "not a sound of the library");
    return;
  }
  g_object_ref(request);
  auto fetched = std::make_unique<Fetched>();
  fetched->request = request;
  auto* handed = fetched.get();
  const auto spawned = tallowen::platform::spawn_detached_thread("sound-file", [handed, url = *url] {
    std::unique_ptr<Fetched> owned(handed);
    tallowen::platform::HttpRequest get;
    get.url = url;
    get.max_body = kMaxSoundFile;
    auto reply = cloud::http_client()->send(get);
    if (!reply) {
      owned->body = tallowen::fail(reply.error());
    } else if (reply->status != 200 || !reply->body) {
      owned->body = tallowen::fail(reply->body ? fmt::format("the sound answered HTTP {}", reply->status) : reply->body.error());
    } else {
      owned->body = std::move(*reply->body);
      owned->content_type = reply->header("Content-Type").value_or("audio/mpeg");
    }
    g_main_context_invoke(nullptr, &finish_fetched, owned.release());
  });
  if (spawned) {
    static_cast<void>(fetched.release());
    return;
  }
  finish_with_error(request, spawned.error());
  g_object_unref(request);
}

}  // namespace tallowen::shell
