#include "session/session_file.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/app_dirs.hpp"
#include "platform/log.hpp"
#include "platform/repeated_failure.hpp"
#include "records/damaged_list.hpp"
#include "records/json.hpp"
#include "runtime/window_problems.hpp"

namespace tallowen::session {

namespace {

namespace logging = tallowen::platform;

}  // namespace

std::optional<std::filesystem::path> session_file_path() {
  Result<std::filesystem::path> folder = tallowen::platform::app_data_dir();
  if (!folder) {
    logging::log_warn(kTarget, "app_data_dir unavailable: {}", folder.error());
    return std::nullopt;
  }
  return *folder / "session.json";
}

namespace {

// Failed writes of session.json: each cause logged and reported to the window (a window problem) once, not at
// every retry, and withdrawn by the next write that succeeds.
tallowen::platform::RepeatedFailure& session_file_writes() {
  static tallowen::platform::RepeatedFailure writes(kTarget, "saving the session state");
  return writes;
}

void note_write_outcome(const Status& written) {
  if (written) {
    if (!session_file_writes().succeeded()) return;
    logging::log_info(kTarget, "session state saved again");
    runtime::withdraw_window_problem(runtime::kSessionsNotSaved);
    return;
  }
  if (!session_file_writes().failed(written.error())) return;
  logging::log_warn(kTarget, "failed to persist session state: {}", written.error());
  runtime::raise_window_problem(runtime::kSessionsNotSaved, {{"error", written.error()}});
}

// The sessions whose focus events wait for a store that lasts.
std::vector<ActiveSession>& kept_for_lasting_store() {
  static std::vector<ActiveSession> kept;
  return kept;
}

// The list as the file holds it: a session waiting for a store that lasts written as it waits, in its place or
// after the list.
std::vector<ActiveSession> with_sessions_kept_for_lasting_store(const std::vector<ActiveSession>& sessions) {
  const std::vector<ActiveSession>& kept = kept_for_lasting_store();
  if (kept.empty()) return sessions;
  const auto kept_one = [&](uint64_t id) {
    return std::ranges::find(kept, id, &ActiveSession::started_at_ms);
  };
  std::vector<ActiveSession> list;
  for (const ActiveSession& session : sessions) {
    const auto waiting = kept_one(session.started_at_ms);
    list.push_back(waiting == kept.end() ? session : *waiting);
  }
  for (const ActiveSession& waiting : kept) {
    if (std::ranges::find(sessions, waiting.started_at_ms, &ActiveSession::started_at_ms) == sessions.end())
      list.push_back(waiting);
  }
  return list;
}

}  // namespace

void keep_for_lasting_store(const ActiveSession& session) {
  std::vector<ActiveSession>& kept = kept_for_lasting_store();
  std::erase_if(kept, [&](const ActiveSession& waiting) { return waiting.started_at_ms == session.started_at_ms; });
  ActiveSession waiting = session;
  waiting.phase = SessionPhase::completed;
  waiting.recorded = false;
  kept.push_back(std::move(waiting));
}

void forget_sessions_kept_for_lasting_store() { kept_for_lasting_store().clear(); }

Status persist_sessions(const std::vector<ActiveSession>& sessions, const tallowen::platform::ReplaceFaults& faults) {
  const std::optional<std::filesystem::path> path = session_file_path();
  if (!path) return tallowen::fail("no application data folder");
  std::error_code ignored;
  std::filesystem::create_directories(path->parent_path(), ignored);
  const std::string text = records::serialize_session_list(with_sessions_kept_for_lasting_store(sessions));
  std::filesystem::path temp = *path;
  temp.replace_extension("json.tmp");
  Status written = tallowen::platform::replace_file_through(*path, temp, text, faults);
  note_write_outcome(written);
  return written;
}

void clear_persisted_sessions() {
  if (!kept_for_lasting_store().empty()) {
    persist_sessions({});
    return;
  }
  const std::optional<std::filesystem::path> path = session_file_path();
  if (!path) return;
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(*path, error))) return;
  if (!std::filesystem::remove(*path, error) && error) {
    logging::log_warn(kTarget, "failed to clear persisted session: {}", error.message());
  }
}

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
  return records::parse_saved_text(placed);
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
        Result<records::Document> doc = records::parse_saved_text(object);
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
  if (records::ends_inside_its_value(whole_error)) {
    content.ends_early_at = text.size();
    content.damage = whole_error;
  } else if (content.left_out.empty()) {
    // Damage outside the sessions (a missing bracket, text after the list) is said once, as the whole read saw it.
    content.left_out.push_back(whole_error);
  }
  return content;
}

}  // namespace

SessionFileContent read_session_file_text(std::string_view text) {
  SessionFileContent content;
  Result<records::Document> doc = records::parse_saved_text(text);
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

}  // namespace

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
  if (content.left_out.empty() && !content.ends_early_at) {
    damaged = false;
    return std::move(content.sessions);
  }
  // Of a file cut short only the sessions in it are counted: how many followed is unknown.
  if (content.ends_early_at) {
    logging::log_warn(kTarget, "session file {} is damaged ({}): it ends early, at byte {}, {}: {} session(s) read, "
                      "{} unreadable", path->string(), content.damage, *content.ends_early_at,
                      content.sessions.empty() ? "before any session could be read"
                                               : "and what followed the last session read is lost",
                      content.sessions.size(), content.left_out.size());
  }
  for (const std::string& reason : content.left_out)
    logging::log_warn(kTarget, "left out of {}: {}", path->string(), reason);
  keep_damaged_file(*path);
  return std::move(content.sessions);
}

}  // namespace tallowen::session
