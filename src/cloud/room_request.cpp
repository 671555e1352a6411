#include "cloud/room_request.hpp"

#include "store/kv.hpp"

namespace tallowen::cloud {

namespace {

constexpr std::string_view kPrefix = "/friend-focus/";
constexpr std::string_view kRoomsPrefix = "/friend-focus/rooms/";
constexpr std::string_view kEventsSuffix = "/events";
constexpr std::string_view kAfter = "after=";

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_events_listing(std::string_view path) {
  if (path.size() != kRoomsPrefix.size() + 24 + kEventsSuffix.size()) return false;
  if (!path.starts_with(kRoomsPrefix) || !path.ends_with(kEventsSuffix)) return false;
  for (char c : path.substr(kRoomsPrefix.size(), 24))
    if (!is_hex(c)) return false;
  return true;
}

bool is_cursor_query(std::string_view query) {
  if (!query.starts_with(kAfter)) return false;
  const std::string_view cursor = query.substr(kAfter.size());
  if (cursor.empty() || cursor.size() > 256) return false;
  for (char c : cursor)
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  return true;
}

// The account, token and local data a reply is judged against.
struct Scope {
  std::string token;
  uint64_t epoch = 0;
};

bool scope_unchanged(const store::Db& db, std::string_view account_id, const Scope& scope) {
  if (!account_row_matches(db, account_id)) return false;
  const auto token = load_cloud_token();
  return token && *token == scope.token && store::LOCAL_DATA_EPOCH.load() == scope.epoch;
}

}  // namespace

std::unique_ptr<RoomInterrupt::Registration> RoomInterrupt::register_waiter() {
  auto waiter = std::make_shared<Waiter>();
  std::lock_guard lock(mutex_);
  waiters_.push_front(waiter);
  return std::make_unique<Registration>(*this, waiters_.begin(), std::move(waiter));
}

void RoomInterrupt::unregister(std::list<std::shared_ptr<Waiter>>::iterator position) {
  std::lock_guard lock(mutex_);
  waiters_.erase(position);
}

void RoomInterrupt::notify_all() {
  std::lock_guard lock(mutex_);
  for (const auto& waiter : waiters_) {
    std::lock_guard waiter_lock(waiter->mutex);
    waiter->fired = true;
    waiter->changed.notify_all();
  }
}

bool validate_friend_focus_path(std::string_view path) {
  if (path.size() < kPrefix.size() || !path.starts_with(kPrefix)) return false;
  if (path.find("..") != std::string_view::npos) return false;
  const auto question = path.find('?');
  const std::string_view plain = path.substr(0, question);
  for (char c : plain)
    if (!is_ascii_alnum(c) && c != '-' && c != '/' && c != '_') return false;
  if (question == std::string_view::npos) return true;
  return is_events_listing(plain) && is_cursor_query(path.substr(question + 1));
}

bool account_row_matches(const store::Db& db, std::string_view account_id) {
  const auto lock = store::lock_db(db);
  const auto row = store::load_account_row(lock.connection());
  return row && row->user_id == account_id;
}

RoomReply room_request(const store::Db& db, runtime::EventSink& events, RoomInterrupt& interrupt,
                       std::string_view account_id, std::string_view path,
                       const std::optional<nlohmann::json>& body,
                       std::optional<std::chrono::milliseconds> time_limit) {
  if (!validate_friend_focus_path(path))
    return std::unexpected(RoomRequestError{0, std::string(kInvalidRoomRequestText)});
  if (!account_row_matches(db, account_id))
    return std::unexpected(RoomRequestError{401, std::string(kRoomSignInText)});
  auto token = load_cloud_token();
  if (!token) return std::unexpected(RoomRequestError{401, std::string(kRoomSignInText)});
  const Scope scope{*token, store::LOCAL_DATA_EPOCH.load()};

  ApiResult<nlohmann::json> outcome;
  if (body) {
    outcome = cloud_post_json(path, scope.token, *body);
  } else {
    auto raced = race_interrupt<ApiResult<nlohmann::json>>(
        interrupt, [path = std::string(path), token = scope.token] { return cloud_get(path, token); }, time_limit);
    if (!raced)
      return std::unexpected(RoomRequestError{
          0, std::string(raced.error() == RaceLoss::timed_out ? kRoomReadTimedOutText : kRoomInterruptedText)});
    outcome = std::move(*raced);
  }

  if (!scope_unchanged(db, account_id, scope))
    return std::unexpected(RoomRequestError{401, std::string(kRoomAccountChangedText)});
  if (!outcome) return std::unexpected(RoomRequestError{outcome.error().status, map_api_error(db, events, outcome.error())});
  return std::move(*outcome);
}

}  // namespace tallowen::cloud
