// What the local account service keeps of its devices' activity, per account: the uploaded focus events (one
// copy per event identity; the same event sent again is answered "deduped"), the focus sessions each device
// reports running through its heartbeats, the sessions reported ended, and the sessions an administrator asked
// to end (set by tests), which the next heartbeat of that session is told to stop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/tallowen-account-service/accounts.hpp"

namespace tallowen::account_service {

// Most events one upload may carry.
inline constexpr std::size_t kMaxEventsPerUpload = 50;

class Activity {
 public:
  // POST /sync/events/v2: {"eventVersion": 2, "events": [...]} → {"eventVersion": 2, "results": [{"clientEventId",
  // "status": "stored" | "deduped", "credited"}]}. 400 for a malformed batch, 409 when an event reuses the id of a
  // different stored event; nothing of a refused batch is kept.
  Reply upload_events(const std::string& user_id, const nlohmann::json& body);
  // POST /sessions/heartbeat → {"forceEnd": bool}.
  Reply session_heartbeat(const std::string& user_id, const nlohmann::json& body);
  // POST /sessions/end {"deviceId", "sessionId"} → 204.
  Reply session_end(const std::string& user_id, const nlohmann::json& body);

  // For tests: the account's stored events in arrival order; how many upload requests it sent (refused ones
  // included).
  std::vector<nlohmann::json> events(const std::string& user_id) const;
  std::size_t upload_requests(const std::string& user_id) const;
  // For tests: the last heartbeat body of every running session, by session id; the ended session ids in order.
  std::map<std::string, nlohmann::json> live_sessions(const std::string& user_id) const;
  std::vector<std::string> ended_sessions(const std::string& user_id) const;
  // For tests: the next heartbeat of this session answers {"forceEnd": true}.
  void force_end_session(const std::string& user_id, const std::string& session_id);
  // For tests: runs on the request's thread after an upload was stored and before it is answered.
  void after_store(std::function<void()> hook);

 private:
  Reply store_events(const std::string& user_id, const nlohmann::json& body);

  struct AccountActivity {
    std::map<std::string, nlohmann::json> events;  // by client event id
    std::vector<std::string> event_order;
    std::size_t upload_requests = 0;
    std::map<std::string, nlohmann::json> live;  // by session id
    std::vector<std::string> ended;
    std::set<std::string> force_end;
  };

  mutable std::mutex mutex_;
  std::map<std::string, AccountActivity> accounts_;  // by user id
  std::function<void()> after_store_;
};

// The answer of the activity routes, or none for any other method and path.
std::optional<Reply> activity_route(Accounts& accounts, Activity& activity, std::string_view method,
                                    std::string_view path, std::string_view token, const nlohmann::json& body);

}  // namespace tallowen::account_service
