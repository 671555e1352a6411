#include "cloud/feedback.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <fmt/format.h>

#include "cloud/request.hpp"
#include "platform/clock.hpp"
#include "records/command_args.hpp"
#include "records/json.hpp"

namespace tallowen::cloud {

namespace {

// The last id drawn, so that two submissions within one millisecond still differ.
std::atomic<uint64_t> last_client_nanos{0};

bool unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

Result<std::string> string_arg(const nlohmann::json& args, std::string_view command, std::string_view name) {
  return records::read_typed_arg<std::string>(args, command, name);
}

}  // namespace

std::string feedback_client_request_id() {
  const int64_t wall_ms = tallowen::platform::clock().wall_ms();
  if (wall_ms <= 0) return "desk-0";
  // Milliseconds as nanoseconds stay within 64 bits until the year 2554.
  uint64_t nanos = static_cast<uint64_t>(wall_ms) * 1'000'000u;
  uint64_t last = last_client_nanos.load();
  do {
    nanos = std::max(nanos, last + 1);
  } while (!last_client_nanos.compare_exchange_weak(last, nanos));
  return fmt::format("desk-{}", nanos);
}

std::string encode_path_segment(std::string_view id) {
  // "." and ".." would be taken as dot segments (the HTTP client drops them): they go as %2E each.
  if (id == "." || id == "..") return id.size() == 1 ? "%2E" : "%2E%2E";
  std::string encoded;
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", byte);
    }
  }
  return encoded;
}

Result<std::string> feedback_list(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args) {
  auto sort = string_arg(args, "feedback_list", "sort");
  if (!sort) return tallowen::fail(std::move(sort.error()));
  const auto token = load_cloud_token();
  if (!token) return tallowen::fail("not_authenticated");
  auto reply = cloud_get(fmt::format("/feedback?sort={}", *sort == "new" ? "new" : "top"), *token);
  if (!reply) return tallowen::fail(map_api_error(db, events, reply.error()));
  return records::dump(*reply);
}

Result<std::string> feedback_submit(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args) {
  auto title = string_arg(args, "feedback_submit", "title");
  if (!title) return tallowen::fail(std::move(title.error()));
  auto body = string_arg(args, "feedback_submit", "body");
  if (!body) return tallowen::fail(std::move(body.error()));
  const auto token = load_cloud_token();
  if (!token) return tallowen::fail("not_authenticated");
  const nlohmann::json request = {
      {"title", *title}, {"body", *body}, {"clientRequestId", feedback_client_request_id()}};
  auto reply = cloud_post_json("/feedback", *token, request);
  if (!reply) return tallowen::fail(map_api_error(db, events, reply.error()));
  return std::string("null");
}

Result<std::string> feedback_vote(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args) {
  auto id = string_arg(args, "feedback_vote", "id");
  if (!id) return tallowen::fail(std::move(id.error()));
  const auto token = load_cloud_token();
  if (!token) return tallowen::fail("not_authenticated");
  auto reply = cloud_post_json(fmt::format("/feedback/{}/vote", encode_path_segment(*id)), *token,
                               nlohmann::json::object());
  if (!reply) return tallowen::fail(map_api_error(db, events, reply.error()));
  return records::dump(*reply);
}

Result<std::string> feedback_unvote(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args) {
  auto id = string_arg(args, "feedback_unvote", "id");
  if (!id) return tallowen::fail(std::move(id.error()));
  const auto token = load_cloud_token();
  if (!token) return tallowen::fail("not_authenticated");
  if (auto removed = cloud_delete(fmt::format("/feedback/{}/vote", encode_path_segment(*id)), *token); !removed)
    return tallowen::fail(map_api_error(db, events, removed.error()));
  return std::string("null");
}

}  // namespace tallowen::cloud
