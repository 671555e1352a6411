#include "updater/release_feed.hpp"

#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "platform/minisign.hpp"
#include "platform/utf8.hpp"
#include "platform/version.hpp"
#include "tallowen/config.hpp"

namespace tallowen::updater {

namespace {

namespace platform = tallowen::platform;
using tallowen::fail;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

Result<std::string> decode_base64(std::string_view text, std::string_view label) {
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_init() < 0 || text.size() % 4 != 0 ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail(fmt::format("{} is not valid base64", label));
  bytes.resize(length);
  return bytes;
}

std::string http_status_failure(uint16_t status) { return fmt::format("the feed answered with status {}", status); }

class FeedSource final : public UpdateSource {
 public:
  FeedSource(FeedConfig config, platform::PublicKey key, std::shared_ptr<tallowen::platform::HttpClient> http)
      : config_(std::move(config)), key_(key), http_(std::move(http)) {}

  Result<std::optional<UpdateRecord>> check() override {
    tallowen::platform::HttpRequest request;
    request.url = feed_url(config_);
    request.headers = {{"Accept", "application/json"}, {"User-Agent", user_agent()}};
    request.timeout = config_.check_timeout;
    auto reply = http_->send(request);
    if (!reply) return fail(std::move(reply.error()));
    if (reply->status == 204) return std::nullopt;
    if (reply->status < 200 || reply->status > 299) return fail(http_status_failure(reply->status));
    if (!reply->body) return fail(std::move(reply->body.error()));
    if (reply->body->empty()) return std::nullopt;

    const nlohmann::json feed = nlohmann::json::parse(*reply->body, nullptr, false);
    if (!feed.is_object()) return fail("the feed reply is not a JSON object");
    UpdateRecord record;
    for (auto [key, target] : {std::pair{"version", &record.version}, std::pair{"url", &record.url},
                               std::pair{"signature", &record.signature}}) {
      const auto found = feed.find(key);
      if (found == feed.end() || !found->is_string()) return fail(fmt::format("the feed reply has no {}", key));
      *target = found->get<std::string>();
    }
    // The version names a file: only strict MAJOR.MINOR.PATCH text is taken.
    const auto offered = tallowen::platform::parse_version(record.version);
    if (!offered) return fail(fmt::format("the feed offers an invalid version: {}",
                                        tallowen::platform::escape_control_characters(record.version)));
    const auto running = tallowen::platform::parse_version(config_.current_version);
    if (running && !(*offered > *running)) return std::nullopt;
    return record;
  }

  Result<std::string> download(const UpdateRecord& update) override {
    tallowen::platform::HttpRequest request;
    request.url = update.url;
    request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", user_agent()}};
    request.max_body = kMaxPackageBytes;
    auto reply = http_->send(request);
    if (!reply) return fail(std::move(reply.error()));
    if (reply->status < 200 || reply->status > 299)
      return fail(fmt::format("Download request failed with status: {}", reply->status));
    if (!reply->body) return fail(std::move(reply->body.error()));

    auto signature_text = decode_base64(update.signature, "the signature");
    if (!signature_text) return fail(std::move(signature_text.error()));
    auto signature = platform::parse_signature(*signature_text);
    if (!signature) return fail(std::move(signature.error()));
    const auto* data = reinterpret_cast<const uint8_t*>(reply->body->data());
    if (auto verified = platform::verify(key_, *signature, std::span(data, reply->body->size()), true); !verified)
      return fail(std::move(verified.error()));
    if (tallowen::platform::version_in_trusted_comment(signature->trusted_comment) != update.version)
      return fail("the signed version is not the offered version");
    return std::move(*reply->body);
  }

 private:
  std::string user_agent() const { return fmt::format("tallowen-updater/{}", config_.current_version); }

  FeedConfig config_;
  platform::PublicKey key_;
  std::shared_ptr<tallowen::platform::HttpClient> http_;
};

}  // namespace

FeedConfig compiled_feed_config() {
  return FeedConfig{tallowen::config::kUpdateEndpoint, tallowen::config::kUpdatePublicKey,
                    tallowen::config::kVersion};
}

std::string feed_url(const FeedConfig& config) {
  std::string url = config.endpoint;
  replace_all(url, "{{target}}", "linux");
  replace_all(url, "{{arch}}", "x86_64");
  replace_all(url, "{{current_version}}", config.current_version);
  return url;
}

Result<std::unique_ptr<UpdateSource>> make_feed_source(const FeedConfig& config,
                                                       std::shared_ptr<tallowen::platform::HttpClient> http) {
  auto key_text = decode_base64(config.public_key_base64, "the key");
  if (!key_text) return fail(fmt::format("invalid updater public key: {}", key_text.error()));
  auto key = platform::parse_public_key(*key_text);
  if (!key) return fail(fmt::format("invalid updater public key: {}", key.error()));
  if (!http) return fail("no HTTP client");
  return std::make_unique<FeedSource>(config, *key, std::move(http));
}

}  // namespace tallowen::updater
