// The release feed and the package download, as the updater uses them: a check asks the feed whether a
// version newer than the running one is offered; a download fetches that package and verifies its minisign
// signature (and the version it signs) against the compiled-in key before any byte is handed on.
//
// Feed reply: 204 (or 200 with an empty body) for no update, else a JSON object {"version", "url",
// "signature"} where "signature" is the Base64 text of the package's minisign signature file.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/http.hpp"
#include "platform/result.hpp"

namespace tallowen::updater {

using tallowen::Result;

// The largest package the updater downloads.
inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;
// How long a check waits for the feed's whole answer; a download has the HTTP client's own, longer time-out.
inline constexpr std::chrono::milliseconds kFeedCheckTimeout{20'000};

struct UpdateRecord {
  std::string version;
  std::string url;
  std::string signature;  // Base64 of the signature file, passed on unchanged
};

// The updater as the loop and the install flow see it.
class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  // No update, a newer one, or the failure's text.
  virtual Result<std::optional<UpdateRecord>> check() = 0;
  // The verified package bytes, or the failure's text.
  virtual Result<std::string> download(const UpdateRecord& update) = 0;
};

struct FeedConfig {
  std::string endpoint;           // with {{target}}, {{arch}} and {{current_version}}
  std::string public_key_base64;  // Base64 of the public-key file's text
  std::string current_version;
  std::chrono::milliseconds check_timeout = kFeedCheckTimeout;
};

// The compiled-in endpoint, key and version.
FeedConfig compiled_feed_config();

// Fails when the key cannot be read ("invalid updater public key: {}").
Result<std::unique_ptr<UpdateSource>> make_feed_source(const FeedConfig& config,
                                                       std::shared_ptr<tallowen::platform::HttpClient> http);

// The endpoint with its placeholders filled ("linux", "x86_64", the version).
std::string feed_url(const FeedConfig& config);

}  // namespace tallowen::updater
