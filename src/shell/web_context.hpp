// The web view's context: the application's scheme "tallowen" answered from the embedded front end through the
// fetch-asset function (host "app" only; its sounds/ from the account service, sound_files.hpp), treated as a
// secure origin, and the website data (local storage among it) kept in a folder of its own so that it survives a
// restart.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "runtime/assets.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace tallowen::shell {

// Memory the page's processes aim to stay under, and how often they look.
inline constexpr unsigned kWebProcessMemoryLimitMib = 256;
inline constexpr unsigned kNetworkProcessMemoryLimitMib = 96;
inline constexpr double kMemoryPollSeconds = 5.0;

// A new context (owned by the caller). Without a data folder the website data lives in memory only.
// The asset table must outlive the context.
WebKitWebContext* new_app_web_context(std::span<const runtime::EmbeddedAsset> assets,
                                      const std::optional<std::filesystem::path>& data_folder);

// The view settings of the application's page: drawn without the GPU, no windows opened by scripts, no
// developer tools.
void apply_app_view_settings(WebKitWebView* view);

}  // namespace tallowen::shell
