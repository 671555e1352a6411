#include "cloud/heartbeats.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"
#include "records/json.hpp"

namespace tallowen::cloud {

namespace {

constexpr std::string_view kLogTarget = "tallowen::cloud";

}  // namespace

ApiResult<void> post_device_heartbeat(std::string_view token, std::string_view device_id) {
  tallowen::platform::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/devices/heartbeat", service_base_url());
  request.headers = {{"Authorization", fmt::format("Bearer {}", token)},
                     {"X-Tallowen-Device-Id", std::string(device_id)},
                     {"Content-Type", "application/json"}};
  request.body = "{}";
  request.read_success_body = false;
  auto reply = http_client()->send(request);
  if (!reply) return std::unexpected(network_error(reply.error()));
  if (reply->status >= 200 && reply->status <= 299) return {};
  ErrorBody body = parse_error_body(*reply);
  return std::unexpected(ApiError{std::move(body.message), std::move(body.code), std::nullopt, 0, reply->status});
}

void post_session_end(std::string_view token, std::string_view device_id, uint64_t session_id) {
  const nlohmann::json body = {{"deviceId", std::string(device_id)}, {"sessionId", std::to_string(session_id)}};
  if (auto sent = cloud_post("/sessions/end", token, body); !sent) {
    tallowen::platform::log_warn(kLogTarget, "session end failed session={} ({}): {}", session_id, sent.error().status,
                                 sent.error().message);
  }
}

void end_remote_session(const store::Db& db, uint64_t session_id) {
  const auto token = load_cloud_token();
  if (!token) return;
  post_session_end(*token, device_identity(db), session_id);
}

}  // namespace tallowen::cloud
