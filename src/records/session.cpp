#include "records/session.hpp"

#include <limits>

#include "platform/clock.hpp"

namespace tallowen::records {

std::atomic<uint64_t> SESSION_RUNTIME_COUNTER{1};

uint64_t next_session_runtime_id() { return SESSION_RUNTIME_COUNTER.fetch_add(1, std::memory_order_seq_cst); }

uint64_t default_attempt_grace() {
  constexpr uint64_t grace_ms = 3000;
  const uint64_t now = tallowen::platform::clock().now_ms();
  return now > std::numeric_limits<uint64_t>::max() - grace_ms ? std::numeric_limits<uint64_t>::max()
                                                                 : now + grace_ms;
}

namespace {

// The fields a read sets although they are never stored.
void set_never_stored_fields(ActiveSession& session) {
  session.exe_set.clear();
  session.runtime_id = next_session_runtime_id();
  session.attempt_grace_until_ms = default_attempt_grace();
  session.site_hit_count = 0;
}

}  // namespace

Result<ActiveSession> read_active_session(const records::Node& node, const records::Document& doc) {
  auto session = records::read_node<ActiveSession>(node, doc);
  if (session) set_never_stored_fields(*session);
  return session;
}

Result<std::vector<ActiveSession>> read_session_list(std::string_view text) {
  // Elements are finished in list order, so their runtime ids rise along the list.
  auto sessions = records::read_text<std::vector<ActiveSession>>(text);
  if (sessions)
    for (ActiveSession& session : *sessions) set_never_stored_fields(session);
  return sessions;
}

Result<ActiveSession> read_single_session(std::string_view text) {
  auto doc = records::parse_text(text);
  if (!doc) return tallowen::fail(std::move(doc.error()));
  return read_active_session(doc->root, *doc);
}

std::string serialize_session_list(const std::vector<ActiveSession>& sessions) { return records::write_text(sessions); }

Result<StartSessionInput> read_start_session_input(const nlohmann::json& value) {
  return records::read_value<StartSessionInput>(value);
}

Result<Targets> read_targets(const nlohmann::json& value) { return records::read_value<Targets>(value); }

void serialize_session_view(const SessionView& view, std::string& out) { out += records::write_text(view); }

std::string session_view_response(const SessionView& view) { return records::write_text(view); }

std::string optional_session_view_response(const std::optional<SessionView>& view) { return records::write_text(view); }

std::string session_views_response(const std::vector<SessionView>& views) { return records::write_text(views); }

}  // namespace tallowen::records
