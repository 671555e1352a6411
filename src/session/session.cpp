#include "session/session.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "store/focus_events.hpp"
#include "records/damaged_list.hpp"
#include "blocking/domain.hpp"
#include "store/focus_event_sync.hpp"
#include "friction/policy.hpp"
#include "blocking/hosts.hpp"
#include "session/ipc.hpp"
#include "session/orders_refused.hpp"
#include "runtime/notify.hpp"
#include "platform/app_dirs.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/repeated_failure.hpp"
#include "blocking/process.hpp"
#include "runtime/storage_notices.hpp"

namespace tallowen::session {

namespace {

namespace logging = tallowen::platform;
using records::AppEnforceEntry;
using records::FocusEventInput;

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kMaxU32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMaxRoomSpanMs = 86'400'000;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

uint64_t seconds_to_ms(uint64_t seconds) { return seconds > kMaxU64 / 1000 ? kMaxU64 : seconds * 1000; }

// Whole seconds from now until a later instant, rounded up; 0 when it is not later.
uint64_t seconds_until(uint64_t instant, uint64_t now) {
  if (instant <= now) return 0;
  const uint64_t difference = instant - now;
  return difference / 1000 + (difference % 1000 != 0 ? 1 : 0);
}

uint32_t clamp_u32(uint64_t value) { return value > kMaxU32 ? kMaxU32 : static_cast<uint32_t>(value); }

std::string_view phase_name(SessionPhase phase) {
  return records::unit_enum_variants(phase)[static_cast<std::size_t>(phase)];
}

// Remaining focus seconds at now, as the view shows them.
uint32_t remain_seconds(const ActiveSession& session, uint64_t now) {
  switch (session.phase) {
    case SessionPhase::running:
      return std::min<uint64_t>(session.total_seconds, seconds_until(session.ends_at_ms, now));
    case SessionPhase::on_break: return session.frozen_remain_seconds;
    case SessionPhase::completed: return 0;
  }
  return 0;
}

// The phase rules that need no side effects: a study-room session follows its room and never pauses; any other
// session leaves a break that is over.
void settle_break(ActiveSession& session, uint64_t now) {
  if (session.friend_focus_room_id) {
    if (session.friend_focus_ends_at_ms) session.ends_at_ms = *session.friend_focus_ends_at_ms;
    session.breaks_on = false;
    session.break_ends_at_ms = 0;
    if (session.phase == SessionPhase::on_break) session.phase = SessionPhase::running;
    return;
  }
  if (session.phase == SessionPhase::on_break && now >= session.break_ends_at_ms) {
    session.phase = SessionPhase::running;
    session.ends_at_ms = saturating_add(now, seconds_to_ms(session.frozen_remain_seconds));
    session.break_ends_at_ms = 0;
  }
}

}  // namespace

// ---- state -------------------------------------------------------------------------------------------------

SessionGuard::SessionGuard(SessionGuard&& other) noexcept
    : mutex_(std::exchange(other.mutex_, nullptr)), inner_(other.inner_) {}

SessionGuard::~SessionGuard() {
  if (mutex_ != nullptr) mutex_->unlock();
}

SessionState::SessionState()
    : shared_(std::make_shared<Shared>()), updating_(std::make_shared<std::atomic<bool>>(false)) {}

SessionGuard SessionState::lock() const {
  shared_->mutex.lock();
  return SessionGuard(shared_->mutex, shared_->inner);
}

std::optional<SessionGuard> SessionState::try_lock() const {
  if (!shared_->mutex.try_lock()) return std::nullopt;
  return SessionGuard(shared_->mutex, shared_->inner);
}

SessionState new_session_state() { return SessionState(); }

// ---- session.json ------------------------------------------------------------------------------------------

std::optional<std::filesystem::path> session_file_path() {
  Result<std::filesystem::path> folder = tallowen::platform::app_data_dir();
  if (!folder) {
    logging::log_warn(kTarget, "app_data_dir unavailable: {}", folder.error());
    return std::nullopt;
  }
  return *folder / "session.json";
}

namespace {

// Failed writes of session.json: each cause logged and reported to the window (the storage notice) once, not at
// every retry, and withdrawn by the next write that succeeds.
tallowen::platform::RepeatedFailure& session_file_writes() {
  static tallowen::platform::RepeatedFailure writes(kTarget, "saving the session state");
  return writes;
}

void note_write_outcome(const Status& written) {
  if (written) {
    if (!session_file_writes().succeeded()) return;
    logging::log_info(kTarget, "session state saved again");
    runtime::withdraw_storage_notice(runtime::kSessionsNotSaved);
    return;
  }
  if (!session_file_writes().failed(written.error())) return;
  logging::log_warn(kTarget, "failed to persist session state: {}", written.error());
  runtime::raise_storage_notice(runtime::kSessionsNotSaved, {{"error", written.error()}});
}

}  // namespace

Status persist_sessions(const std::vector<ActiveSession>& sessions, const tallowen::platform::ReplaceFaults& faults) {
  const std::optional<std::filesystem::path> path = session_file_path();
  if (!path) return tallowen::fail("no application data folder");
  std::error_code ignored;
  std::filesystem::create_directories(path->parent_path(), ignored);
  const std::string text = records::serialize_session_list(sessions);
  std::filesystem::path temp = *path;
  temp.replace_extension("json.tmp");
  Status written = tallowen::platform::replace_file_through(*path, temp, text, faults);
  note_write_outcome(written);
  return written;
}

void clear_persisted_sessions() {
  const std::optional<std::filesystem::path> path = session_file_path();
  if (!path) return;
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(*path, error))) return;
  if (!std::filesystem::remove(*path, error) && error) {
    logging::log_warn(kTarget, "failed to clear persisted session: {}", error.message());
  }
}

// ---- making sessions ---------------------------------------------------------------------------------------

uint64_t unique_start_ms(std::span<const ActiveSession> sessions) {
  uint64_t start = tallowen::platform::clock().now_ms();
  std::unordered_set<uint64_t> taken;
  for (const ActiveSession& session : sessions) taken.insert(session.started_at_ms);
  while (taken.contains(start)) ++start;
  return start;
}

ActiveSession new_active_session(StartSessionInput input, uint64_t start_ms) {
  ActiveSession session;
  session.name = std::move(input.name);
  session.total_seconds = input.total_seconds;
  session.executables = std::move(input.executables);
  session.sites = blocking::normalize_sites(input.sites);
  session.hard_lock = input.hard_lock;
  session.breaks_on = input.breaks_on;
  session.break_len_seconds =
      input.hard_lock ? std::min(input.break_len_seconds, kMaxHardLockBreakSeconds) : input.break_len_seconds;
  session.break_every_seconds = input.break_every_seconds;
  session.phase = SessionPhase::running;
  session.ends_at_ms = saturating_add(start_ms, seconds_to_ms(input.total_seconds));
  session.frozen_remain_seconds = input.total_seconds;
  session.started_at_ms = start_ms;
  session.origin_event_id = std::move(input.origin_event_id);
  session.exe_set = blocking::exe_name_set(session.executables);
  session.runtime_id = records::next_session_runtime_id();
  session.attempt_grace_until_ms = saturating_add(start_ms, kAttemptGraceMs);
  return session;
}

Result<ActiveSession> room_session_from_timeline(std::string_view room_id, uint64_t room_start_ms,
                                                 uint64_t room_end_ms, StartSessionInput input, uint64_t t) {
  if (blocking::trim_white_space(room_id).empty() || room_end_ms <= room_start_ms ||
      room_end_ms - room_start_ms > kMaxRoomSpanMs) {
    return tallowen::fail("friend_focus_invalid_timeline");
  }
  if (t < room_start_ms) return tallowen::fail("friend_focus_not_started");
  if (t >= room_end_ms) return tallowen::fail("friend_focus_expired");

  input.total_seconds = clamp_u32(seconds_until(room_end_ms, t));
  input.breaks_on = false;
  input.break_len_seconds = 0;
  input.break_every_seconds = 0;
  input.origin_event_id.reset();
  input.invite_device_ids.reset();
  ActiveSession session = new_active_session(std::move(input), t);
  if (session.exe_set.empty() && session.sites.empty()) return tallowen::fail("no_targets");
  // The room's end from the start, as every phase step sets it: the order the service gets at once then stays
  // the same, and its kills are not dropped as charged to an older order when it is sent again.
  session.ends_at_ms = room_end_ms;
  session.friend_focus_starts_at_ms = room_start_ms;
  session.friend_focus_ends_at_ms = room_end_ms;
  session.friend_focus_room_id = std::string(room_id);
  return session;
}

Status room_session_guard(std::span<const ActiveSession> sessions, bool scheduled) {
  const bool room_running = std::ranges::any_of(sessions, [](const ActiveSession& session) {
    return session.friend_focus_room_id && session.phase != SessionPhase::completed;
  });
  if (room_running) return tallowen::fail(scheduled ? "busy" : "friend_focus_active");
  return {};
}

// ---- phases and completion ---------------------------------------------------------------------------------

bool advance_session(runtime::App& app, ActiveSession& session, uint64_t now) {
  settle_break(session, now);
  const bool completed_now = session.phase == SessionPhase::running && now >= session.ends_at_ms;
  if (completed_now) session.phase = SessionPhase::completed;
  if (session.phase == SessionPhase::completed && !session.recorded) record_focus_event(app, session, true, now);
  if (completed_now) {
    const nlohmann::json payload = {{"kind", "completed"},
                                    {"snapshot", session_view_to_value(session_view(session, now))}};
    app.shell().emit("session-event", payload);
    const runtime::NoticeText text = runtime::session_complete_notice(runtime::interface_language(app), session.name);
    runtime::notify(app, "nDone", text.title, text.body);
  }
  return completed_now;
}

bool advance_all_sessions(runtime::App& app, SessionInner& inner, uint64_t now) {
  bool changed = false;
  for (ActiveSession& session : inner.sessions) {
    const bool was_on_break = session.phase == SessionPhase::on_break;
    if (advance_session(app, session, now)) changed = true;
    if (was_on_break && session.phase == SessionPhase::running) changed = true;
  }
  apply_site_block(inner);
  return changed;
}

FocusEventInput focus_event_of(const ActiveSession& session, bool completed, uint64_t now) {
  FocusEventInput event;
  event.name = session.name;
  event.started_at_ms = session.started_at_ms;
  event.ended_at_ms = completed ? std::min(session.ends_at_ms, now) : now;
  event.planned_seconds = session.total_seconds;
  event.completed = completed;
  event.hard_lock = session.hard_lock;
  event.killed_total = session.killed_total;
  const uint32_t remain = remain_seconds(session, now);
  const uint32_t focused = session.total_seconds > remain ? session.total_seconds - remain : 0;
  const uint64_t elapsed =
      event.ended_at_ms > event.started_at_ms ? (event.ended_at_ms - event.started_at_ms) / 1000 : 0;
  event.actual_seconds = std::min(focused, clamp_u32(elapsed));
  event.site_hits = session.site_hit_count;
  return event;
}

void record_focus_event(runtime::App& app, ActiveSession& session, bool completed, uint64_t now) {
  if (session.recorded) return;
  Status written;
  if (const store::Db* database = app.state<store::Db>(); database == nullptr) {
    written = tallowen::fail("local store not open");
  } else {
    const store::DbLock lock = store::lock_db(*database);
    if (!session.pending_event) session.pending_event = focus_event_of(session, completed, now);
    written = session.event_identity
                  ? store::enqueue_focus_event(lock.connection(), *session.event_identity, *session.pending_event)
                  : store::insert_focus_event(lock.connection(), *session.pending_event, session.started_at_ms);
    if (written) {
      session.recorded = true;
      session.pending_event.reset();
    }
  }
  // The tick retries every half second: a cause is logged once, and its count when it clears.
  static tallowen::platform::RepeatedFailure writes(kTarget, "recording a focus event");
  if (!written) {
    if (writes.failed(written.error()))
      logging::log_warn(kTarget, "failed to record focus event for '{}': {}", session.name, written.error());
    return;
  }
  writes.succeeded();
  store::FOCUS_EVENT_SYNC_WAKE.notify();
  logging::log_info(kTarget, "recorded focus event: '{}' (completed={}, {} killed)", session.name, completed,
                session.killed_total);
}

// ---- views -------------------------------------------------------------------------------------------------

SessionKind session_kind(const ActiveSession& session) {
  if (session.friend_focus_room_id) return SessionKind::friend_focus;
  if (session.origin_event_id) return SessionKind::scheduled;
  return SessionKind::manual;
}

SessionView session_view(const ActiveSession& session, uint64_t now) {
  SessionView view;
  view.id = session.started_at_ms;
  view.kind = session_kind(session);
  view.active = session.phase != SessionPhase::completed;
  view.name = session.name;
  view.phase = session.phase;
  view.total_seconds = session.total_seconds;
  view.remain_seconds = remain_seconds(session, now);
  view.break_remain_seconds =
      session.phase == SessionPhase::on_break ? clamp_u32(seconds_until(session.break_ends_at_ms, now)) : 0;
  view.elapsed_seconds = session.total_seconds > view.remain_seconds ? session.total_seconds - view.remain_seconds : 0;
  view.hard_lock = session.hard_lock;
  view.breaks_on = session.breaks_on;
  view.break_len_seconds = session.break_len_seconds;
  view.break_every_seconds = session.break_every_seconds;
  view.executables = session.executables;
  view.sites = session.sites;
  view.killed_total = session.killed_total;
  view.started_at_ms = session.started_at_ms;
  view.origin_event_id = session.origin_event_id;
  view.friend_focus_room_id = session.friend_focus_room_id;
  view.friend_focus_starts_at_ms = session.friend_focus_starts_at_ms;
  view.friend_focus_ends_at_ms = session.friend_focus_ends_at_ms;
  return view;
}

nlohmann::json session_view_to_value(const SessionView& view) { return records::to_value(view); }

std::vector<SessionView> session_views(std::span<const ActiveSession> sessions, uint64_t now) {
  std::vector<SessionView> views;
  views.reserve(sessions.size());
  for (const ActiveSession& session : sessions) views.push_back(session_view(session, now));
  return views;
}

std::vector<SessionView> session_views_for_heartbeat(std::span<const ActiveSession> sessions, uint64_t now) {
  std::vector<SessionView> views;
  for (const ActiveSession& session : sessions) {
    if (session.phase != SessionPhase::completed) views.push_back(session_view(session, now));
  }
  return views;
}

std::vector<uint64_t> ended_since_last_round(std::span<const uint64_t> previous, std::span<const uint64_t> current) {
  const std::unordered_set<uint64_t> still(current.begin(), current.end());
  std::vector<uint64_t> ended;
  for (const uint64_t id : previous) {
    if (!still.contains(id)) ended.push_back(id);
  }
  return ended;
}

// ---- site block and enforcement orders ---------------------------------------------------------------------

std::vector<std::string> running_site_union(std::span<const ActiveSession> sessions) {
  std::vector<std::string> sites;
  for (const ActiveSession& session : sessions) {
    if (session.phase == SessionPhase::running) sites.insert(sites.end(), session.sites.begin(), session.sites.end());
  }
  std::ranges::sort(sites);
  sites.erase(std::ranges::unique(sites).begin(), sites.end());
  return sites;
}

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr uint32_t kLongestHostsPauseSeconds = 60;

constexpr std::string_view kSiteBlockFailed =
    "site block FAILED — sites NOT blocked (install the Tallowen service or run elevated): {}";
constexpr std::string_view kHostsRefused =
    "site block FAILED — sites NOT blocked (the blocker service did not apply them and the hosts file cannot be "
    "written: {}): {}";
constexpr std::string_view kLocalHostsFailed = "site block FAILED — sites NOT blocked: {}{}";
constexpr std::string_view kClearFailed = "site block clear failed: {}{}";

int64_t monotonic_ns() { return tallowen::platform::clock().monotonic_ns(); }

// Logs a failure of the site-block pass unless its text is the one last logged for this union.
void log_once(LocalHostsRetry& retry, logging::LogLevel level, std::string text) {
  if (retry.logged == text) return;
  logging::log(level, kTarget, text);
  retry.logged = std::move(text);
}

// Whether the pause after a failed local write still holds.
bool local_write_paused(const LocalHostsRetry& retry) {
  return retry.until_change || (retry.failures > 0 && monotonic_ns() < retry.next_try_ns);
}

// Records a failed local write: a UTF-16 file waits for another union, anything else a growing pause.
std::string_view note_local_failure(LocalHostsRetry& retry, const blocking::HostsError& error) {
  if (error.kind == blocking::HostsError::Kind::Utf16) {
    retry.until_change = true;
    return " (not retried until the blocked sites change)";
  }
  retry.failures = retry.failures == std::numeric_limits<uint32_t>::max() ? retry.failures : retry.failures + 1;
  const uint32_t doublings = std::min<uint32_t>(retry.failures - 1, 6);
  const int64_t pause_seconds = std::min<int64_t>(int64_t{1} << doublings, kLongestHostsPauseSeconds);
  retry.next_try_ns = monotonic_ns() + pause_seconds * kNanosPerSecond;
  return " (retrying with a growing pause)";
}

void clear_site_block(SessionInner& inner) {
  LocalHostsRetry& retry = inner.hosts_retry;
  constexpr std::string_view cleared = "site block cleared (no running session blocks a site)";
  if (session::blocker_clear()) {
    logging::log_info(kTarget, "{}", cleared);
  } else if (const std::optional<blocking::HostsError> refusal = blocking::hosts_write_refusal()) {
    const std::string cause = refusal->kind == blocking::HostsError::Kind::NotAdmin
                                  ? std::string("blocker service unreachable and app not elevated")
                                  : fmt::format("blocker service unreachable and {}", refusal->detail);
    log_once(retry, logging::LogLevel::warn, fmt::format(kClearFailed, cause, ""));
    return;
  } else if (local_write_paused(retry)) {
    return;
  } else if (blocking::HostsResult<bool> local = blocking::clear_hosts_block(); local) {
    blocking::flush_dns_cache();
    logging::log_info(kTarget, "{}", cleared);
  } else {
    const std::string_view retrying = note_local_failure(retry, local.error());
    log_once(retry, logging::LogLevel::warn, fmt::format(kClearFailed, local.error().text(), retrying));
    return;
  }
  inner.applied_sites.clear();
  retry = LocalHostsRetry{};
}

}  // namespace

void apply_site_block(SessionInner& inner) {
  std::vector<std::string> site_union = running_site_union(inner.sessions);
  std::vector<friction::FrictionEntry> entries;
  for (const ActiveSession& session : inner.sessions) {
    if (session.phase == SessionPhase::running && !session.sites.empty()) {
      entries.push_back(friction::FrictionEntry{session.sites, session.runtime_id});
    }
  }
  friction::publish_friction_policy(site_union, entries);
  if (site_union == inner.applied_sites) return;
  LocalHostsRetry& retry = inner.hosts_retry;
  if (retry.sites != site_union) {
    retry = LocalHostsRetry{};
    retry.sites = site_union;
  }

  if (site_union.empty()) {
    clear_site_block(inner);
    return;
  }

  Status sent = session::blocker_apply(site_union);
  if (const std::optional<blocking::HostsError> refusal = sent ? std::nullopt : blocking::hosts_write_refusal()) {
    // Elevation is advised only where it would help: not to a process facing a folder or an immutable file.
    const std::string text = refusal->kind == blocking::HostsError::Kind::NotAdmin
                                 ? fmt::format(kSiteBlockFailed, sent.error())
                                 : fmt::format(kHostsRefused, refusal->detail, sent.error());
    log_once(retry, logging::LogLevel::error, text);
    return;
  }
  if (!sent) {
    if (local_write_paused(retry)) return;
    if (blocking::HostsResult<std::size_t> local = blocking::apply_hosts_block(site_union, {}); !local) {
      const std::string_view retrying = note_local_failure(retry, local.error());
      log_once(retry, logging::LogLevel::error, fmt::format(kLocalHostsFailed, local.error().text(), retrying));
      return;
    }
    blocking::flush_dns_cache();
  }
  logging::log_info(kTarget, "site block: {} domain(s) blocked (union)", site_union.size());
  inner.applied_sites = std::move(site_union);
  retry = LocalHostsRetry{};
}

std::vector<AppEnforceEntry> app_enforce_entries(std::span<const ActiveSession> sessions, uint64_t now) {
  constexpr uint64_t kHourMs = 3'600'000;
  const uint64_t hard_horizon = saturating_add(now, kMaxHardOrderAheadMs) / kHourMs * kHourMs;
  std::vector<AppEnforceEntry> orders;
  for (const ActiveSession& session : sessions) {
    if (session.executables.empty() && session.sites.empty()) continue;
    AppEnforceEntry order{.executables = session.executables,
                          .sites = session.sites,
                          .id = session.started_at_ms,
                          .hard = session.hard_lock};
    if (session.phase == SessionPhase::running) {
      order.from_ms = 0;
      order.until_ms = session.ends_at_ms;
    } else if (session.phase == SessionPhase::on_break) {
      order.from_ms = session.break_ends_at_ms;
      order.until_ms = saturating_add(session.break_ends_at_ms, seconds_to_ms(session.frozen_remain_seconds));
    } else {
      continue;
    }
    if (order.hard) order.until_ms = std::min(order.until_ms, hard_horizon);
    orders.push_back(std::move(order));
  }
  return orders;
}

void push_app_enforcement(runtime::App& app, SessionInner& inner) {
  const uint64_t now = tallowen::platform::clock().now_ms();
  session::BlockerReply reply =
      session::blocker_request(records::request::SetApps{app_enforce_entries(inner.sessions, now)});
  if (std::holds_alternative<session::reply::Ok>(reply)) {
    inner.refused_orders.reset();
    return;
  }
  if (const auto* refused = std::get_if<session::reply::Err>(&reply)) {
    if (inner.refused_orders == refused->message) return;
    logging::log_warn(kTarget, "the blocker service refused the sessions' orders: {}", refused->message);
    session::tell_orders_refused(app, refused->message);
    inner.refused_orders = refused->message;
    return;
  }
  const auto* broken = std::get_if<session::reply::Transport>(&reply);
  logging::log_debug(kTarget, "push app enforcement to blocker service failed (service down?): {}",
                     broken != nullptr ? broken->message : std::string("unexpected reply"));
}

bool site_blocking_available() {
  if (std::holds_alternative<session::reply::Ok>(session::blocker_request(records::request::Ping{}))) return true;
  return blocking::hosts_writable();
}

// ---- restore -----------------------------------------------------------------------------------------------

namespace {

// How each session of the file begins as the list is written.
constexpr std::string_view kSessionOpening = "{\"name\":";

// Parses a piece of the text alone, placed at the line and column it has in the whole text, so that its errors
// name positions in the file.
Result<records::Document> parse_piece(std::string_view text, const records::ListPiece& piece) {
  const std::size_t line_start = piece.offset == 0 ? std::string_view::npos : text.rfind('\n', piece.offset - 1);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.begin() + piece.offset, '\n'));
  const std::size_t column = line_start == std::string_view::npos ? piece.offset : piece.offset - line_start - 1;
  std::string placed(lines, '\n');
  placed.append(column, ' ');
  placed.append(piece.text);
  return records::parse_text(placed);
}

void read_entry(const records::Node& node, const records::Document& doc, std::size_t number,
                SessionFileContent& content) {
  auto session = records::read_active_session(node, doc);
  if (session) content.sessions.push_back(std::move(*session));
  else content.left_out.push_back(fmt::format("session {}: {}", number, session.error()));
}

// A file whose whole does not parse: every session that reads on its own, wherever the damage lies; each one
// lost is said with the reader's error for its own bytes.
SessionFileContent read_damaged_file(std::string_view text, const std::string& whole_error) {
  SessionFileContent content;
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  const std::size_t list_start = first != std::string_view::npos && text[first] == '[' ? first : std::string_view::npos;
  const std::vector<records::ListPiece> pieces =
      records::salvage_list(text, list_start, kSessionOpening, [&](std::string_view object) {
        Result<records::Document> doc = records::parse_text(object);
        if (!doc) return false;
        auto session = records::read_active_session(doc->root, *doc);
        if (!session) return false;
        content.sessions.push_back(std::move(*session));
        return true;
      });
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    if (pieces[index].kept) continue;
    Result<records::Document> piece = parse_piece(text, pieces[index]);
    Result<ActiveSession> session = piece ? records::read_active_session(piece->root, *piece)
                                          : Result<ActiveSession>(std::unexpected(piece.error()));
    content.left_out.push_back(fmt::format("session {}: {}", index + 1, session ? whole_error : session.error()));
  }
  // Damage outside the sessions (a missing bracket, text after the list) is said once, as the whole read saw it.
  if (content.left_out.empty()) content.left_out.push_back(whole_error);
  return content;
}

}  // namespace

SessionFileContent read_session_file_text(std::string_view text) {
  SessionFileContent content;
  Result<records::Document> doc = records::parse_text(text);
  if (!doc) return read_damaged_file(text, doc.error());
  const records::Node& root = doc->root;
  if (root.kind == records::NodeKind::array) {
    for (std::size_t index = 0; index < root.elements.size(); ++index)
      read_entry(root.elements[index], *doc, index + 1, content);
  } else if (root.kind == records::NodeKind::object) {
    // The older file of one session.
    auto session = records::read_active_session(root, *doc);
    if (session) content.sessions.push_back(std::move(*session));
    else content.left_out.push_back(session.error());
  } else {
    content.left_out.push_back(doc->error_at(root.end, records::invalid_type(root, "a sequence")));
  }
  return content;
}

namespace {

// Keeps the damaged file beside it (session.json.bad-<UTC time>) before the next write replaces it: a copy, else
// a second name for the same bytes, else the file itself moved aside. An earlier copy is never replaced.
void keep_damaged_file(const std::filesystem::path& path) {
  Result<std::filesystem::path> kept = tallowen::platform::keep_damaged_copy(path);
  if (!kept) kept = tallowen::platform::move_damaged_file(path);
  if (kept) logging::log_warn(kTarget, "kept the damaged {} as {}", path.string(), kept->string());
  else logging::log_warn(kTarget, "failed to keep the damaged {}: {}", path.string(), kept.error());
}

// The sessions of the file, each readable one kept; true in `damaged` when some part of it could not be read
// (then logged and kept aside).
std::vector<ActiveSession> read_session_file(bool& damaged) {
  damaged = false;
  const std::optional<std::filesystem::path> path = session_file_path();
  if (!path) return {};
  Result<std::optional<std::string>> text = tallowen::platform::read_file_if_exists(*path);
  if (text && !*text) return {};
  damaged = true;
  if (!text) {
    logging::log_warn(kTarget, "ignoring unreadable {}: {}", path->string(), text.error());
    keep_damaged_file(*path);
    return {};
  }
  SessionFileContent content = read_session_file_text(**text);
  if (content.left_out.empty()) {
    damaged = false;
    return std::move(content.sessions);
  }
  for (const std::string& reason : content.left_out)
    logging::log_warn(kTarget, "left out of {}: {}", path->string(), reason);
  keep_damaged_file(*path);
  return std::move(content.sessions);
}

}  // namespace

void restore_sessions(runtime::App& app, const SessionState& state) {
  std::optional<SessionGuard> guard = state.try_lock();
  if (!guard) {
    logging::log_warn(kTarget, "session restore deferred: {}", "session state busy during restore");
    return;
  }
  if (state.updating().load()) {
    guard.reset();
    logging::log_warn(kTarget, "session restore deferred: {}", kUpdatingRefusal);
    return;
  }

  bool damaged = false;
  std::vector<ActiveSession> sessions = read_session_file(damaged);
  const uint64_t now = tallowen::platform::clock().now_ms();
  bool recorded = false;
  for (ActiveSession& session : sessions) {
    session.exe_set = blocking::exe_name_set(session.executables);
    if (session.hard_lock) session.break_len_seconds = std::min(session.break_len_seconds, kMaxHardLockBreakSeconds);
    settle_break(session, now);
    if (session.phase == SessionPhase::running && now >= session.ends_at_ms) {
      session.phase = SessionPhase::completed;
      logging::log_info(kTarget, "restored session '{}': expired while away", session.name);
      record_focus_event(app, session, true, now);
      recorded = true;
    } else {
      logging::log_info(kTarget, "restored session '{}' (phase {}, {}s remaining)", session.name,
                    phase_name(session.phase), remain_seconds(session, now));
    }
  }
  std::erase_if(sessions, [](const ActiveSession& session) {
    if (!session.exe_set.empty() || !session.sites.empty()) return false;
    logging::log_warn(kTarget, "dropping restored session '{}': nothing to block", session.name);
    return true;
  });

  // The file learns at once of the events just recorded (a kill now leaves nothing to record twice: the insert
  // is idempotent on the session), and what could be read replaces a damaged file (its copy is kept beside).
  if (recorded || damaged) persist_sessions(sessions);

  SessionInner restored;
  restored.sessions = std::move(sessions);
  apply_site_block(restored);
  push_app_enforcement(app, restored);
  **guard = std::move(restored);
}

}  // namespace tallowen::session
