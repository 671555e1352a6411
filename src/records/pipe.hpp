// The blocker pipe protocol, shared by the service and the desktop application.
//
// One connection carries one exchange: the client writes one request line (compact JSON of a `Request` and a
// line feed), the service answers with one reply line (a `Response`) and closes. Variants are externally tagged:
// a variant without data is its name as a string ("Ping"), a variant with fields is an object with the one key
// of its name holding those fields ({"Apply":{"domains":[...]}}), `Err` is {"Err":"text"}. Writers emit every
// field in declaration order; readers take keys in any order, skip unknown keys and refuse repeated or missing
// ones, and accept the array form of the field records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/pipe.hpp"
#include "platform/result.hpp"
#include "records/json.hpp"

namespace tallowen::records {

// Every read of either side goes through a buffer of this size.
inline constexpr std::size_t kPipeReadBufferBytes = 8192;
// "until_ms" of an order without an end.
inline constexpr uint64_t kNoEndMs = std::numeric_limits<uint64_t>::max();
// The start of an `InstallUpdate` refusal whose package installer ran and failed (or did not end in time): the
// update was tried, so the application reports it rather than trying the same package another way.
inline constexpr std::string_view kInstallerFailed = "installer failed: ";
// How far ahead of now an order may run: the service cuts longer orders to it, the application's hard-locked
// orders end within it.
inline constexpr uint64_t kMaxOrderAheadMs = 48ull * 3'600'000;

// One enforcement order: live while from_ms <= now < until_ms.
struct AppEnforceEntry {
  std::vector<std::string> executables;
  std::vector<std::string> sites;
  uint64_t from_ms = 0;
  uint64_t until_ms = 0;
  uint64_t id = 0;  // the focus session's id; 0 = no session
  bool hard = false;
  // The user who sent the order, stamped by the service on receipt and kept in its state file; never sent by
  // a client (what one sends is overwritten). None in a file written before it was kept.
  std::optional<uint32_t> uid = std::nullopt;

  static constexpr std::string_view json_name = "AppEnforceEntry";
  static constexpr auto json_fields() {
    return std::make_tuple(field("executables", &AppEnforceEntry::executables, Presence::required),
                           field("sites", &AppEnforceEntry::sites, Presence::defaulted),
                           field("from_ms", &AppEnforceEntry::from_ms, Presence::defaulted),
                           field("until_ms", &AppEnforceEntry::until_ms, Presence::required),
                           field("id", &AppEnforceEntry::id, Presence::defaulted),
                           field("hard", &AppEnforceEntry::hard, Presence::defaulted),
                           field("uid", &AppEnforceEntry::uid, Presence::nullable_omittable, WriteRule::skip_if_none));
  }
  bool operator==(const AppEnforceEntry&) const = default;
};

// One observed blocked start; camel-case keys on the wire, where the record is named "EnforcementHit".
struct BlockedStart {
  uint64_t session_id = 0;
  uint64_t observed_at_ms = 0;

  static constexpr std::string_view json_name = "EnforcementHit";
  static constexpr auto json_fields() {
    return std::make_tuple(field("sessionId", &BlockedStart::session_id, Presence::required),
                           field("observedAtMs", &BlockedStart::observed_at_ms, Presence::required));
  }
  bool operator==(const BlockedStart&) const = default;
};

namespace request {

struct Ping {
  bool operator==(const Ping&) const = default;
};

struct Apply {
  std::vector<std::string> domains;
  static constexpr std::string_view json_name = "variant Request::Apply";
  static constexpr auto json_fields() {
    return std::make_tuple(records::field("domains", &Apply::domains, records::Presence::required));
  }
  bool operator==(const Apply&) const = default;
};

struct Clear {
  bool operator==(const Clear&) const = default;
};

struct SetApps {
  std::vector<AppEnforceEntry> entries;
  static constexpr std::string_view json_name = "variant Request::SetApps";
  static constexpr auto json_fields() {
    return std::make_tuple(records::field("entries", &SetApps::entries, records::Presence::required));
  }
  bool operator==(const SetApps&) const = default;
};

// Asks for the blocked starts of the given sessions (wire name "TakeEnforcementHits").
struct TakeBlockedStarts {
  std::vector<uint64_t> session_ids;
  static constexpr std::string_view json_name = "variant Request::TakeEnforcementHits";
  static constexpr auto json_fields() {
    return std::make_tuple(
        records::field("session_ids", &TakeBlockedStarts::session_ids, records::Presence::required));
  }
  bool operator==(const TakeBlockedStarts&) const = default;
};

struct InstallUpdate {
  std::string path;       // the downloaded installer
  std::string signature;  // Base64 text of its minisign signature file
  static constexpr std::string_view json_name = "variant Request::InstallUpdate";
  static constexpr auto json_fields() {
    return std::make_tuple(records::field("path", &InstallUpdate::path, records::Presence::required),
                           records::field("signature", &InstallUpdate::signature, records::Presence::required));
  }
  bool operator==(const InstallUpdate&) const = default;
};

}  // namespace request

// The message from the desktop application; alternatives in protocol order.
using Request = std::variant<request::Ping, request::Apply, request::Clear, request::SetApps,
                             request::TakeBlockedStarts, request::InstallUpdate>;

namespace response {

struct Ok {
  bool operator==(const Ok&) const = default;
};

struct Err {
  std::string message;
  bool operator==(const Err&) const = default;
};

// The blocked starts taken (wire name "EnforcementHits").
struct BlockedStarts {
  std::vector<BlockedStart> hits;  // oldest first
  static constexpr std::string_view json_name = "variant Response::EnforcementHits";
  static constexpr auto json_fields() {
    return std::make_tuple(records::field("hits", &BlockedStarts::hits, records::Presence::required));
  }
  bool operator==(const BlockedStarts&) const = default;
};

}  // namespace response

// The message from the service; alternatives in protocol order.
using Response = std::variant<response::Ok, response::Err, response::BlockedStarts>;

// Compact JSON of one message, without the line feed that ends it on the pipe.
std::string serialize_request(const Request& request);
std::string serialize_response(const Response& response);

// The service's reader: the request text, already trimmed. Errors are the JSON reader's descriptions with
// their line and column. A request whose values would take more than `budget` bytes once read is refused.
tallowen::Result<Request> deserialize_request(std::string_view text,
                                              std::size_t budget = std::numeric_limits<std::size_t>::max());
// The application's reader: the reply text, already trimmed. The object form holds exactly one key and only
// `Ok` may be a bare string.
tallowen::Result<Response> deserialize_response(std::string_view text);

// Removes leading and trailing Unicode white space from valid UTF-8 text (a carriage return included).
std::string_view trim_unicode_whitespace(std::string_view text);

// One line as read from the pipe.
struct PipeLine {
  enum class Outcome {
    line,          // `bytes` holds the line (line feed removed), ended by a line feed or the end of the stream
    empty_stream,  // the stream ended before any byte
    too_long,      // more than the allowed bytes arrived without a line feed
    failed,        // reading failed; `error` holds the text
  };
  Outcome outcome = Outcome::failed;
  std::string bytes;
  bool ended_by_line_feed = false;
  std::string error;
};

// Reads up to and including the first line feed, or to the end of the stream, through the 8192-byte buffer.
// Bytes after the line feed are never looked at: one exchange per connection.
PipeLine read_pipe_line(tallowen::platform::PipeStream& stream,
                        std::size_t max_line_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace tallowen::records
