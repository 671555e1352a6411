// The desktop application's end of the blocker pipe. Every call opens its own connection, makes one exchange
// (one request line, one reply line) and closes; nothing is kept between calls and nothing is logged here.
//
// Two exchanges share the request writer and the reply reader: the general one, which serves every request,
// and the observation one, which only collects enforcement hits and gives up after 750 ms. The general one is
// bounded too (10 s for connect plus reply, 11 minutes for an update's install, which the service answers once
// the package installer ended): a service that accepts and never answers must not hold the session lock for
// ever. Its time-out reads as the service being unreachable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/pipe.hpp"
#include "platform/result.hpp"
#include "records/pipe.hpp"

namespace tallowen::session {

using records::AppEnforceEntry;
using records::BlockedStart;
using tallowen::Result;
using tallowen::Status;

namespace reply {

struct Ok {
  bool operator==(const Ok&) const = default;
};
struct Err {  // the service refused; its text
  std::string message;
  bool operator==(const Err&) const = default;
};
struct BlockedStarts {
  std::vector<BlockedStart> hits;
  bool operator==(const BlockedStarts&) const = default;
};
struct Transport {  // the exchange failed on this side: open, write, read, or an unreadable reply
  std::string message;
  bool operator==(const Transport&) const = default;
};

}  // namespace reply

// The outcome of one exchange.
using BlockerReply = std::variant<reply::Ok, reply::Err, reply::BlockedStarts, reply::Transport>;

// Bound of a general exchange, connect to reply.
inline constexpr std::chrono::milliseconds kExchangeLimit{10'000};
// Bound of an install exchange: the service answers once the package installer ended (at most 10 minutes).
inline constexpr std::chrono::milliseconds kInstallExchangeLimit{11 * 60'000};
// Bound of an observation exchange.
inline constexpr std::chrono::milliseconds kObservationLimit{750};
// Most session ids one observation request may name, and most hits a reply may hold.
inline constexpr std::size_t kMaxObservedSessions = 64;
inline constexpr std::size_t kMaxObservedHits = 256;

// The general exchange with the service on its usual socket.
BlockerReply blocker_request(const records::Request& request);
// The same with another socket and bound.
BlockerReply blocker_request_at(const std::filesystem::path& socket, const records::Request& request,
                                std::chrono::milliseconds limit);

// Requests that expect `Ok`: `Err` and transport failures give their text, a hits reply gives
// "Unexpected blocker response".
Status blocker_apply(std::span<const std::string> sites);
Status blocker_clear();
// The install waits for the service's answer up to kInstallExchangeLimit.
Status blocker_install_update(std::string path, std::string signature);

// Takes the service's recorded blocked starts of these sessions (each a session's `started_at_ms`). No ids: an
// empty list without contacting the service; more than 64 ids or an id 0: "Invalid enforcement observation
// request". A reply other than hits, or with more than 256 hits, a zero field or an id not asked for, fails
// with "Invalid enforcement observations response".
Result<std::vector<BlockedStart>> take_enforcement_hits(std::span<const uint64_t> session_ids);
// The same against another socket and bound.
Result<std::vector<BlockedStart>> take_enforcement_hits_at(const std::filesystem::path& socket,
                                                           std::span<const uint64_t> session_ids,
                                                           std::chrono::milliseconds limit);

// The observation exchange of request bytes (line feed included) within 750 ms, with its own failure texts.
BlockerReply observation_request(std::string_view bytes);
BlockerReply observation_request_at(const std::filesystem::path& socket, std::string_view bytes,
                                    std::chrono::milliseconds limit);

// The general exchange's writing and reading over a connected stream; `deadline` tells a time-out apart
// from another failure.
BlockerReply exchange_on(tallowen::platform::PipeStream& stream, const records::Request& request,
                         std::chrono::steady_clock::time_point deadline);

}  // namespace tallowen::session
