#include "session/ipc.hpp"

#include <algorithm>
#include <utility>

#include "platform/utf8.hpp"

namespace tallowen::session {

namespace {

using Steady = std::chrono::steady_clock;
using records::PipeLine;
using tallowen::fail;

constexpr std::string_view kUnreachable = "blocker service unreachable: ";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

BlockerReply transport(std::string message) { return reply::Transport{std::move(message)}; }

// A failure of the general exchange; once the bound has passed it reads as an unreachable service.
BlockerReply general_failure(std::string error, Steady::time_point deadline) {
  if (Steady::now() >= deadline) return transport(std::string(kUnreachable) + error);
  return transport(std::move(error));
}

BlockerReply from_response(records::Response response) {
  return std::visit(
      [](auto&& variant) -> BlockerReply {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, records::response::Ok>) return reply::Ok{};
        else if constexpr (std::is_same_v<V, records::response::Err>) return reply::Err{std::move(variant.message)};
        else return reply::BlockedStarts{std::move(variant.hits)};
      },
      std::move(response));
}

// `Ok` is success; every other outcome is a failure with its text.
Status expect_ok(BlockerReply outcome) {
  if (std::holds_alternative<reply::Ok>(outcome)) return {};
  if (auto* err = std::get_if<reply::Err>(&outcome)) return fail(std::move(err->message));
  if (auto* broken = std::get_if<reply::Transport>(&outcome)) return fail(std::move(broken->message));
  return fail("Unexpected blocker response");
}

}  // namespace

BlockerReply exchange_on(tallowen::platform::PipeStream& stream, const records::Request& request,
                         Steady::time_point deadline) {
  const std::string bytes = records::serialize_request(request) + "\n";
  if (Status written = stream.write_all(bytes); !written) return general_failure(std::move(written.error()), deadline);
  PipeLine line = records::read_pipe_line(stream);
  if (line.outcome == PipeLine::Outcome::failed) return general_failure(std::move(line.error), deadline);
  if (!tallowen::platform::is_valid_utf8(line.bytes)) return transport(std::string(kNotUtf8));
  auto response = records::deserialize_response(records::trim_unicode_whitespace(line.bytes));
  if (!response) return transport(std::move(response.error()));
  return from_response(std::move(*response));
}

BlockerReply blocker_request_at(const std::filesystem::path& socket, const records::Request& request,
                                std::chrono::milliseconds limit) {
  const Steady::time_point deadline = Steady::now() + limit;
  auto stream = tallowen::platform::connect_pipe(socket, deadline);
  if (!stream) return transport(std::string(kUnreachable) + stream.error());
  return exchange_on(**stream, request, deadline);
}

BlockerReply blocker_request(const records::Request& request) {
  return blocker_request_at(tallowen::platform::blocker_pipe_path(), request, kExchangeLimit);
}

Status blocker_apply(std::span<const std::string> sites) {
  return expect_ok(blocker_request(records::request::Apply{std::vector<std::string>(sites.begin(), sites.end())}));
}

Status blocker_clear() { return expect_ok(blocker_request(records::request::Clear{})); }

Status blocker_install_update(std::string path, std::string signature) {
  return expect_ok(blocker_request_at(tallowen::platform::blocker_pipe_path(),
                                      records::request::InstallUpdate{std::move(path), std::move(signature)},
                                      kInstallExchangeLimit));
}

BlockerReply observation_request_at(const std::filesystem::path& socket, std::string_view bytes,
                                    std::chrono::milliseconds limit) {
  const Steady::time_point deadline = Steady::now() + limit;
  const auto failed = [&](std::string_view message) {
    return transport(std::string(Steady::now() >= deadline ? "Blocker observation request timed out" : message));
  };
  auto stream = tallowen::platform::connect_pipe(socket, deadline);
  if (!stream) return failed("Blocker observations unavailable");
  if (!(*stream)->write_all(bytes)) return failed("Blocker observation write failed");
  const PipeLine line = records::read_pipe_line(**stream);
  if (line.outcome == PipeLine::Outcome::failed || !tallowen::platform::is_valid_utf8(line.bytes)) {
    return failed("Blocker observation read failed");
  }
  if (line.outcome == PipeLine::Outcome::empty_stream || !line.ended_by_line_feed) {
    return transport("Incomplete blocker observation response");
  }
  auto response = records::deserialize_response(records::trim_unicode_whitespace(line.bytes));
  if (!response) return transport("Invalid blocker observation response");
  return from_response(std::move(*response));
}

BlockerReply observation_request(std::string_view bytes) {
  return observation_request_at(tallowen::platform::blocker_pipe_path(), bytes, kObservationLimit);
}

Result<std::vector<BlockedStart>> take_enforcement_hits_at(const std::filesystem::path& socket,
                                                           std::span<const uint64_t> session_ids,
                                                           std::chrono::milliseconds limit) {
  if (session_ids.size() > kMaxObservedSessions || std::ranges::find(session_ids, 0u) != session_ids.end()) {
    return fail("Invalid enforcement observation request");
  }
  if (session_ids.empty()) return std::vector<BlockedStart>{};
  const records::Request request =
      records::request::TakeBlockedStarts{std::vector<uint64_t>(session_ids.begin(), session_ids.end())};
  BlockerReply outcome = observation_request_at(socket, records::serialize_request(request) + "\n", limit);

  if (auto* broken = std::get_if<reply::Transport>(&outcome)) return fail(std::move(broken->message));
  if (auto* err = std::get_if<reply::Err>(&outcome)) return fail(std::move(err->message));
  auto* taken = std::get_if<reply::BlockedStarts>(&outcome);
  const auto invalid = [&](const BlockedStart& hit) {
    return hit.session_id == 0 || hit.observed_at_ms == 0 ||
           std::ranges::find(session_ids, hit.session_id) == session_ids.end();
  };
  if (taken == nullptr || taken->hits.size() > kMaxObservedHits || std::ranges::any_of(taken->hits, invalid)) {
    return fail("Invalid enforcement observations response");
  }
  return std::move(taken->hits);
}

Result<std::vector<BlockedStart>> take_enforcement_hits(std::span<const uint64_t> session_ids) {
  return take_enforcement_hits_at(tallowen::platform::blocker_pipe_path(), session_ids, kObservationLimit);
}

}  // namespace tallowen::session
