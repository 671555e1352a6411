#include "bin/tallowen-account-service/activity.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tallowen::account_service {

namespace {

bool has(const nlohmann::json& object, const char* key, bool (nlohmann::json::*is_kind)() const noexcept) {
  const auto found = object.find(key);
  return found != object.end() && ((*found).*is_kind)();
}

bool has_count(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number_integer() && (found->is_number_unsigned() || *found >= 0);
}

// Why an uploaded event is refused; none when it has every field with its type.
std::optional<std::string> event_problem(const nlohmann::json& event) {
  if (!event.is_object()) return "an event must be an object";
  for (const char* key : {"clientEventId", "deviceId", "name", "platform"}) {
    if (!has(event, key, &nlohmann::json::is_string)) return fmt::format("\"{}\" must be a string", key);
  }
  if (event.at("clientEventId").get_ref<const std::string&>().empty()) return "\"clientEventId\" must not be empty";
  for (const char* key : {"completed", "hardLock", "emergencyUsed"}) {
    if (!has(event, key, &nlohmann::json::is_boolean)) return fmt::format("\"{}\" must be a boolean", key);
  }
  for (const char* key : {"startedAt", "endedAt"}) {
    if (!has(event, key, &nlohmann::json::is_number_integer)) return fmt::format("\"{}\" must be an integer", key);
  }
  for (const char* key : {"plannedSeconds", "actualSeconds", "killedTotal"}) {
    if (!has_count(event, key)) return fmt::format("\"{}\" must be an integer of 0 or more", key);
  }
  return std::nullopt;
}

std::optional<std::string> string_member(const nlohmann::json& body, const char* key) {
  if (!has(body, key, &nlohmann::json::is_string)) return std::nullopt;
  return body.at(key).get<std::string>();
}

}  // namespace

Reply Activity::upload_events(const std::string& user_id, const nlohmann::json& body) {
  Reply reply = store_events(user_id, body);
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = after_store_;
  }
  if (reply.status == 200 && hook) hook();
  return reply;
}

void Activity::after_store(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  after_store_ = std::move(hook);
}

Reply Activity::store_events(const std::string& user_id, const nlohmann::json& body) {
  std::lock_guard lock(mutex_);
  AccountActivity& account = accounts_[user_id];
  ++account.upload_requests;
  const auto version = body.find("eventVersion");
  if (version == body.end() || !version->is_number_integer() || *version != 2) {
    return error_reply(400, "\"eventVersion\" must be 2.", "INVALID_EVENT_VERSION");
  }
  if (!has(body, "events", &nlohmann::json::is_array)) {
    return error_reply(400, "\"events\" must be an array.", "INVALID_EVENT");
  }
  const nlohmann::json& events = body.at("events");
  if (events.size() > kMaxEventsPerUpload) {
    return error_reply(400, fmt::format("At most {} events per upload.", kMaxEventsPerUpload), "TOO_MANY_EVENTS");
  }
  // The whole batch is checked before anything is kept.
  std::map<std::string, const nlohmann::json*> in_batch;
  for (const nlohmann::json& event : events) {
    if (auto problem = event_problem(event)) return error_reply(400, *problem, "INVALID_EVENT");
    const std::string& id = event.at("clientEventId").get_ref<const std::string&>();
    const auto stored = account.events.find(id);
    const nlohmann::json* earlier = stored != account.events.end() ? &stored->second : nullptr;
    if (const auto same_batch = in_batch.find(id); same_batch != in_batch.end()) earlier = same_batch->second;
    if (earlier != nullptr && *earlier != event) {
      return error_reply(409, fmt::format("Event {} was already stored with other content.", id), "EVENT_ID_CONFLICT");
    }
    in_batch.emplace(id, &event);
  }
  nlohmann::json results = nlohmann::json::array();
  for (const nlohmann::json& event : events) {
    const std::string& id = event.at("clientEventId").get_ref<const std::string&>();
    const bool fresh = account.events.emplace(id, event).second;
    if (fresh) account.event_order.push_back(id);
    results.push_back({{"clientEventId", id},
                       {"status", fresh ? "stored" : "deduped"},
                       {"credited", account.events.at(id).at("completed").get<bool>()}});
  }
  return Reply{200, nlohmann::json{{"eventVersion", 2}, {"results", std::move(results)}}};
}

Reply Activity::session_heartbeat(const std::string& user_id, const nlohmann::json& body) {
  const auto device_id = string_member(body, "deviceId");
  const auto session_id = string_member(body, "sessionId");
  if (!device_id || !session_id) return error_reply(400, "deviceId and sessionId are required.", "INVALID_INPUT");
  std::lock_guard lock(mutex_);
  AccountActivity& account = accounts_[user_id];
  account.live[*session_id] = body;
  return Reply{200, nlohmann::json{{"forceEnd", account.force_end.contains(*session_id)}}};
}

Reply Activity::session_end(const std::string& user_id, const nlohmann::json& body) {
  const auto device_id = string_member(body, "deviceId");
  const auto session_id = string_member(body, "sessionId");
  if (!device_id || !session_id) return error_reply(400, "deviceId and sessionId are required.", "INVALID_INPUT");
  std::lock_guard lock(mutex_);
  AccountActivity& account = accounts_[user_id];
  account.live.erase(*session_id);
  account.force_end.erase(*session_id);
  account.ended.push_back(*session_id);
  return Reply{204, std::nullopt};
}

std::vector<nlohmann::json> Activity::events(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  const auto account = accounts_.find(user_id);
  if (account == accounts_.end()) return out;
  for (const std::string& id : account->second.event_order) out.push_back(account->second.events.at(id));
  return out;
}

std::size_t Activity::upload_requests(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  const auto account = accounts_.find(user_id);
  return account == accounts_.end() ? 0 : account->second.upload_requests;
}

std::map<std::string, nlohmann::json> Activity::live_sessions(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  const auto account = accounts_.find(user_id);
  return account == accounts_.end() ? std::map<std::string, nlohmann::json>{} : account->second.live;
}

std::vector<std::string> Activity::ended_sessions(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  const auto account = accounts_.find(user_id);
  return account == accounts_.end() ? std::vector<std::string>{} : account->second.ended;
}

void Activity::force_end_session(const std::string& user_id, const std::string& session_id) {
  std::lock_guard lock(mutex_);
  accounts_[user_id].force_end.insert(session_id);
}

std::optional<Reply> activity_route(Accounts& accounts, Activity& activity, std::string_view method,
                                    std::string_view path, std::string_view token, const nlohmann::json& body) {
  using Handler = Reply (Activity::*)(const std::string&, const nlohmann::json&);
  Handler handler = nullptr;
  if (method == "POST" && path == "/sync/events/v2") handler = &Activity::upload_events;
  if (method == "POST" && path == "/sessions/heartbeat") handler = &Activity::session_heartbeat;
  if (method == "POST" && path == "/sessions/end") handler = &Activity::session_end;
  if (handler == nullptr) return std::nullopt;
  auto caller = accounts.identify(token);
  if (!caller) return caller.error();
  return (activity.*handler)(caller->first, body);
}

}  // namespace tallowen::account_service
