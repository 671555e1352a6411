// The web view's context: the application's scheme "tallowen" answered from the embedded front end through the
// fetch-asset function (host "app" only), treated as a secure origin, and the website data (local storage
// among it) kept in a folder of its own so that it survives a restart.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "runtime/assets.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace app_lib::shell {

// A new context (owned by the caller). Without a data folder the website data lives in memory only.
// The asset table must outlive the context.
WebKitWebContext* new_app_web_context(std::span<const assets::EmbeddedAsset> assets,
                                      const std::optional<std::filesystem::path>& data_folder);

}  // namespace app_lib::shell
