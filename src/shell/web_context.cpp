#include "shell/web_context.hpp"

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell/bridge.hpp"
#include "shell/sound_files.hpp"

namespace tallowen::shell {

namespace {

struct SchemeData {
  std::span<const runtime::EmbeddedAsset> assets;
};

void finish_not_found(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* data = static_cast<const SchemeData*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_app_uri(uri)) {
    finish_not_found(request, "not an address of the application");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path != nullptr && std::string_view(path).starts_with(kSoundsPath)) {
    answer_sound_request(request, path);
    return;
  }
  // The path arrives percent-encoded; asset names are plain, so decode before the look-up.
  gchar* decoded = g_uri_unescape_string(path != nullptr ? path : "/", nullptr);
  const std::string request_path = decoded != nullptr ? decoded : "";
  g_free(decoded);
  auto asset = runtime::fetch_asset(data->assets, request_path);
  if (!asset) {
    finish_not_found(request, asset.error());
    return;
  }
  auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
  GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); },
                                            bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// The memory pressure handler's settings for one process kind: it looks at the process's memory every
// `poll_seconds` and frees caches from a third of the limit on, more from half of it; it never ends the process.
WebKitMemoryPressureSettings* memory_pressure_settings(guint limit_mib, gdouble poll_seconds) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, limit_mib);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  webkit_memory_pressure_settings_set_poll_interval(settings, poll_seconds);
  return settings;
}

}  // namespace

WebKitWebContext* new_app_web_context(std::span<const runtime::EmbeddedAsset> assets,
                                      const std::optional<std::filesystem::path>& data_folder) {
  WebKitWebsiteDataManager* manager =
      data_folder ? webkit_website_data_manager_new("base-data-directory", (*data_folder / "data").c_str(),
                                                    "base-cache-directory", (*data_folder / "cache").c_str(),
                                                    nullptr)
                  : webkit_website_data_manager_new_ephemeral();
  // One small single-page application: its web process and the network process (which serves only the
  // sound files) free memory early instead of at the system-wide defaults, and nothing is cached for pages
  // that are never visited again.
  WebKitMemoryPressureSettings* network_memory = memory_pressure_settings(kNetworkProcessMemoryLimitMib, kMemoryPollSeconds);
  webkit_website_data_manager_set_memory_pressure_settings(network_memory);
  webkit_memory_pressure_settings_free(network_memory);
  WebKitMemoryPressureSettings* web_memory = memory_pressure_settings(kWebProcessMemoryLimitMib, kMemoryPollSeconds);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", web_memory, nullptr));
  webkit_memory_pressure_settings_free(web_memory);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &answer_scheme_request, new SchemeData{assets},
                                         [](gpointer data) { delete static_cast<SchemeData*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return context;
}

void apply_app_view_settings(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
}

}  // namespace tallowen::shell
