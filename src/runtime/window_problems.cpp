#include "runtime/window_problems.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "records/command_args.hpp"
#include "records/json.hpp"
#include "store/kv.hpp"

namespace tallowen::runtime {

namespace {

constexpr std::string_view kTarget = "tallowen::runtime";

struct Board {
  std::mutex mutex;
  std::vector<WindowProblem> problems;
  std::function<void()> listener;
};

Board& board() {
  static Board instance;
  return instance;
}

// Calls the listener outside the board's lock.
void announce() {
  std::function<void()> listener;
  {
    std::lock_guard lock(board().mutex);
    listener = board().listener;
  }
  if (listener) listener();
}

}  // namespace

void set_window_problem_listener(std::function<void()> listener) {
  std::lock_guard lock(board().mutex);
  board().listener = std::move(listener);
}

bool raise_window_problem(std::string_view kind, nlohmann::json detail) {
  bool added = false;
  {
    std::lock_guard lock(board().mutex);
    auto& problems = board().problems;
    const auto found = std::ranges::find(problems, kind, &WindowProblem::kind);
    if (found == problems.end()) {
      problems.push_back(WindowProblem{std::string(kind), std::move(detail)});
      added = true;
    } else {
      found->detail = std::move(detail);
    }
  }
  announce();
  return added;
}

void withdraw_window_problem(std::string_view kind) {
  bool removed = false;
  {
    std::lock_guard lock(board().mutex);
    removed = std::erase_if(board().problems, [&](const WindowProblem& problem) { return problem.kind == kind; }) > 0;
  }
  if (removed) announce();
}

std::vector<WindowProblem> window_problems() {
  std::lock_guard lock(board().mutex);
  return board().problems;
}

void keep_database_reset_problem(const store::Db& db, const store::SetAsideDb& set_aside) {
  const nlohmann::json detail = {{"file", set_aside.file.string()},
                                 {"reason", set_aside.reason},
                                 {"kept_focus_events", set_aside.kept.focus_events},
                                 {"kept_values", set_aside.kept.values}};
  const store::DbLock lock = store::lock_db(db);
  if (auto kept = store::kv_set_json(lock.connection(), kDatabaseResetKey, detail); !kept)
    tallowen::platform::log_warn(kTarget, "keeping the database notice failed: {}", kept.error());
}

void raise_kept_database_problem(const store::Db& db) {
  nlohmann::json detail;
  {
    const store::DbLock lock = store::lock_db(db);
    detail = store::kv_get_json(lock.connection(), kDatabaseResetKey);
  }
  if (detail.is_object()) raise_window_problem(kDatabaseReset, std::move(detail));
}

Result<std::string> window_problems_command(runtime::App&, const nlohmann::json&) {
  nlohmann::json list = nlohmann::json::array();
  for (WindowProblem& problem : window_problems())
    list.push_back({{"kind", std::move(problem.kind)}, {"detail", std::move(problem.detail)}});
  return records::dump(list);
}

Result<std::string> window_problem_dismiss(runtime::App& app, const nlohmann::json& args) {
  auto kind = records::read_typed_arg<std::string>(args, "storage_notice_dismiss", "kind");
  if (!kind) return tallowen::fail(std::move(kind.error()));
  if (*kind == kDatabaseReset) {
    if (const store::Db* db = app.state<store::Db>(); db != nullptr) {
      const store::DbLock lock = store::lock_db(*db);
      const std::string forget = fmt::format("DELETE FROM kv WHERE key = '{}'", kDatabaseResetKey);
      if (auto forgotten = store::execute(lock.connection(), forget); !forgotten)
        return tallowen::fail(fmt::format("dismiss {}: {}", *kind, forgotten.error()));
    }
  }
  withdraw_window_problem(*kind);
  return std::string("null");
}

}  // namespace tallowen::runtime
