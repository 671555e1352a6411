// The feature-request board relayed to the account service: list, post, vote and withdraw a vote. The board's
// records belong to the service and the web interface; they pass through unread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "runtime/events.hpp"
#include "store/kv.hpp"

namespace tallowen::cloud {

using tallowen::Result;

// "desk-" and the wall clock in whole nanoseconds since the epoch (desk-0 before it); a later call never
// repeats an earlier value, even within one clock tick.
std::string feedback_client_request_id();
// The id as one path segment: every byte outside the RFC 3986 unreserved set as "%XX" (upper case); an id that
// is "." or ".." is written %2E or %2E%2E, so that it stays a segment rather than a move up the path.
std::string encode_path_segment(std::string_view id);

// Commands; each fails "not_authenticated" without a stored token (nothing sent), else with the request's
// failure judged by map_api_error.
// `feedback_list` {sort}: GET /feedback?sort=new when sort is exactly "new", else sort=top; the reply as is.
Result<std::string> feedback_list(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args);
// `feedback_submit` {title, body}: POST /feedback with the texts unchanged and a new clientRequestId; null.
Result<std::string> feedback_submit(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args);
// `feedback_vote` {id}: POST /feedback/{id}/vote with {}; the reply as is.
Result<std::string> feedback_vote(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args);
// `feedback_unvote` {id}: DELETE /feedback/{id}/vote; null for any 2xx reply.
Result<std::string> feedback_unvote(const store::Db& db, runtime::EventSink& events, const nlohmann::json& args);

}  // namespace tallowen::cloud
