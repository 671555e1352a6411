#include "blocking/process.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "blocking/domain.hpp"
#include "platform/ascii.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"

namespace tallowen::blocking {

namespace {

constexpr std::string_view kTarget = "tallowen::blocking";

namespace platform = tallowen::platform;

}  // namespace

ExeNameSet exe_name_set(std::span<const std::string> names) {
  ExeNameSet set;
  for (const std::string& entry : names) {
    const std::string_view trimmed = blocking::trim_white_space(entry);
    if (trimmed.empty()) continue;
    std::string name = platform::ascii_lower(trimmed);
    if (name.find('.') == std::string::npos) set.insert(name + ".exe");
    set.insert(std::move(name));
  }
  return set;
}

std::optional<std::string> blocked_name(const ExeNameSet& names, std::string_view process_name) {
  std::string name(process_name);
  if (names.contains(name)) return name;
  name += ".exe";
  if (names.contains(name)) return name;
  return std::nullopt;
}

tallowen::Result<std::vector<ProcessEntry>> list_processes() {
  auto snapshot = platform::system_process_table().snapshot();
  if (!snapshot) return tallowen::fail(snapshot.error());
  std::vector<ProcessEntry> entries;
  entries.reserve(snapshot->size());
  for (platform::ProcessRecord& record : *snapshot) {
    entries.push_back(ProcessEntry{record.pid, std::move(record.name), record.uid, {}, record.mixed_uids});
  }
  return entries;
}

bool is_protected_process(std::string_view name) {
  const std::string lower = platform::ascii_lower(name);
  if (std::ranges::find(PROTECTED_PROCESSES, lower) != PROTECTED_PROCESSES.end()) return true;
  if (std::ranges::find(LINUX_PROTECTED_PROCESSES, lower) != LINUX_PROTECTED_PROCESSES.end()) return true;
  const std::string& own = own_exe_name();
  return !own.empty() && own == lower;
}

const std::string& own_exe_name() {
  static const std::string name = [] {
    const auto path = platform::current_executable_path();
    if (!path) return std::string();
    return platform::ascii_lower(path->filename().string());
  }();
  return name;
}

bool names_protected_process(std::string_view entry) {
  const std::string name = platform::ascii_lower(blocking::trim_white_space(entry));
  if (is_protected_process(name)) return true;
  return name.ends_with(".exe") && is_protected_process(std::string_view(name).substr(0, name.size() - 4));
}

tallowen::Status terminate_process(uint32_t pid, std::string_view name) {
  platform::ProcessTable& table = platform::system_process_table();
  const std::optional<platform::ProcessRecord> current = table.describe(pid);
  if (!current) return tallowen::fail(platform::os_error_text(ESRCH));
  platform::ProcessRecord listed = *current;
  listed.name = std::string(name);
  return table.terminate(listed);
}

namespace {

// Where the termination pass puts what it refused or failed to do: the application's pass gathers the lines, to
// log them once per cause; the service's (null) passes over protected processes without a word, its caller
// saying so once per order, and logs each failed kill against the process's owner.
using Refusals = std::vector<std::string>*;

// Ends one listed process that `match` names (the block-list name it is ended under), unless it is dead or
// protected; the ended process, or nothing.
template <class Match>
std::optional<ProcessEntry> terminate_if_matching(platform::ProcessTable& table, platform::ProcessRecord& record,
                                                  const Match& match, Refusals refusals) {
  if (record.dead) return std::nullopt;
  std::optional<std::string> listed = match(record);
  if (!listed) return std::nullopt;
  if (record.system_protected || is_protected_process(record.name)) {
    if (refusals != nullptr) {
      refusals->push_back(fmt::format("refusing to kill protected process {} (pid {})", record.name, record.pid));
    }
    return std::nullopt;
  }
  if (const tallowen::Status status = table.terminate(record); !status) {
    if (refusals != nullptr) {
      refusals->push_back(fmt::format("kill {} (pid {}) failed: {}", record.name, record.pid, status.error()));
    } else {
      platform::log_warn_about(record.uid, kTarget, "kill {} (pid {}) failed: {}", record.name, record.pid,
                               status.error());
    }
    return std::nullopt;
  }
  platform::log_info(kTarget, "terminated blocked process {} (pid {})", record.name, record.pid);
  return ProcessEntry{record.pid, std::move(record.name), record.uid, std::move(*listed), record.mixed_uids};
}

// The termination pass: every listed process that `match` names, protected ones spared. Only the processes it
// names are copied out of the table's walk, and they are ended after it.
template <class Match>
std::vector<ProcessEntry> terminate_matching(platform::ProcessTable& table, const Match& match, Refusals refusals) {
  std::vector<ProcessEntry> killed;
  std::vector<platform::ProcessRecord> named;
  const tallowen::Status walked = table.visit([&](const platform::ProcessRecord& record) {
    if (!record.dead && match(record)) named.push_back(record);
  });
  if (!walked) {
    const std::string line = fmt::format("list_processes failed: {}", walked.error());
    if (refusals != nullptr) {
      refusals->push_back(line);
    } else {
      platform::log_warn(kTarget, "{}", line);
    }
    return killed;
  }
  for (platform::ProcessRecord& record : named) {
    if (std::optional<ProcessEntry> ended = terminate_if_matching(table, record, match, refusals)) {
      killed.push_back(std::move(*ended));
    }
  }
  return killed;
}

// The block-list name under which one of the senders of the name may end the process. The name with ".exe"
// added is built in `scratch`, whose room serves one process after the other without allocating.
std::optional<std::string> name_for_senders(const NameSenders& names, uint32_t first_login_uid,
                                            const platform::ProcessRecord& record, std::string& scratch) {
  scratch.assign(record.name);
  for (const bool with_exe : {false, true}) {
    if (with_exe) scratch.append(".exe");
    const auto found = names.find(scratch);
    if (found == names.end()) continue;
    const bool allowed = std::ranges::any_of(found->second, [&](const std::optional<uint32_t>& sender) {
      return may_signal(sender, record.uid, record.mixed_uids, first_login_uid);
    });
    if (allowed) return scratch;
  }
  return std::nullopt;
}

}  // namespace

std::vector<ProcessEntry> terminate_processes_by_name(const ExeNameSet& names, uint32_t user,
                                                      platform::RepeatedFailure& refusals,
                                                      platform::ProcessTable& table) {
  std::vector<std::string> refused;
  std::vector<ProcessEntry> killed;
  if (!names.empty()) {
    const auto users_own = [&](const platform::ProcessRecord& record) -> std::optional<std::string> {
      if (record.uid != user || record.mixed_uids) return std::nullopt;
      return blocked_name(names, record.name);
    };
    killed = terminate_matching(table, users_own, &refused);
  }
  if (refused.empty()) {
    refusals.succeeded();
  } else if (refusals.failed(fmt::format("{}", fmt::join(refused, "; ")))) {
    for (const std::string& line : refused) platform::log_warn(kTarget, "{}", line);
  }
  return killed;
}

bool may_signal(std::optional<uint32_t> sender, uint32_t owner, bool mixed_uids, uint32_t first_login_uid) {
  if (sender == 0u) return true;
  // A set-user-ID process (or one that changed users) is never wholly one user's.
  if (mixed_uids || owner == 0 || owner < first_login_uid) return false;
  return !sender || *sender == owner;
}

void add_order_names(NameSenders& names, std::span<const std::string> executables, std::optional<uint32_t> sender) {
  for (const std::string& name : exe_name_set(executables)) {
    std::vector<std::optional<uint32_t>>& senders = names[name];
    if (std::ranges::find(senders, sender) == senders.end()) senders.push_back(sender);
  }
}

std::vector<std::string> started_program_names(const NameSenders& names) {
  std::vector<std::string> programs;
  programs.reserve(names.size());
  for (const auto& [name, senders] : names) {
    programs.push_back(name);
    if (name.ends_with(".exe") && name.size() > 4) programs.push_back(name.substr(0, name.size() - 4));
  }
  return programs;
}

std::vector<ProcessEntry> terminate_processes_for_senders(const NameSenders& names, uint32_t first_login_uid,
                                                          platform::ProcessTable& table) {
  if (names.empty()) return {};
  std::string scratch;
  return terminate_matching(
      table,
      [&](const platform::ProcessRecord& record) { return name_for_senders(names, first_login_uid, record, scratch); },
      nullptr);
}

namespace {

// Whether the orders name a program at all, whoever runs it: the first look at a process that just started one.
bool names_program(const NameSenders& names, std::string_view name, std::string& scratch) {
  scratch.assign(name);
  if (names.contains(scratch)) return true;
  scratch.append(".exe");
  return names.contains(scratch);
}

// Looks at a process afresh (its owner, whether it is dead or protected) and ends it when a sender of its name may.
std::optional<ProcessEntry> terminate_described(const NameSenders& names, uint32_t first_login_uid, uint32_t pid,
                                                platform::ProcessTable& table) {
  std::optional<platform::ProcessRecord> record = table.describe(pid);
  if (!record) return std::nullopt;
  std::string scratch;
  return terminate_if_matching(
      table, *record,
      [&](const platform::ProcessRecord& described) {
        return name_for_senders(names, first_login_uid, described, scratch);
      },
      nullptr);
}

}  // namespace

std::optional<ProcessEntry> terminate_started_process(const NameSenders& names, uint32_t first_login_uid, uint32_t pid,
                                                      platform::ProcessTable& table) {
  if (names.empty()) return std::nullopt;
  const std::optional<std::string> name = table.program_started(pid);
  std::string scratch;
  if (!name || !names_program(names, *name, scratch)) return std::nullopt;
  return terminate_described(names, first_login_uid, pid, table);
}

}  // namespace tallowen::blocking
