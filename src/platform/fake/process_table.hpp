// A scripted process table for tests: a fixed list of processes, scripted failures, and a record of every
// snapshot taken, every process looked at in full and every process terminated.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_table.hpp"

namespace tallowen::platform {

class FakeProcessTable final : public ProcessTable {
 public:
  std::vector<ProcessRecord> processes;
  std::optional<std::string> snapshot_error;           // the next snapshots fail with this text
  std::map<uint32_t, std::string> terminate_errors;    // pid -> error text of its termination
  int snapshots_taken = 0;
  std::vector<uint32_t> terminated;                    // pids, in the order they were terminated
  std::vector<uint32_t> described;                     // pids looked at in full, in order
  std::vector<uint32_t> ended;                         // pids whose end was noticed, in order

  Result<std::vector<ProcessRecord>> snapshot() override {
    ++snapshots_taken;
    if (snapshot_error) return fail(*snapshot_error);
    return processes;
  }

  std::optional<ProcessRecord> describe(uint32_t pid) override {
    described.push_back(pid);
    const ProcessRecord* found = find(pid);
    return found != nullptr ? std::optional<ProcessRecord>(*found) : std::nullopt;
  }

  // The name alone, as the real table reads it at a start.
  std::optional<std::string> program_started(uint32_t pid) override {
    const ProcessRecord* found = find(pid);
    return found != nullptr ? std::optional<std::string>(found->name) : std::nullopt;
  }

  void process_ended(uint32_t pid) override { ended.push_back(pid); }

  Status terminate(const ProcessRecord& listed) override {
    for (auto it = processes.begin(); it != processes.end(); ++it) {
      if (it->pid != listed.pid) continue;
      if (it->system_protected) return fail("refusing to signal a system-protected process");
      if (it->start_time != listed.start_time) return fail("No such process (os error 3)");
      if (it->name != listed.name) {
        return fail("the process changed its image before the signal (now " + it->name + ")");
      }
      if (it->uid != listed.uid || it->mixed_uids != listed.mixed_uids) {
        return fail("the process changed its user before the signal");
      }
      if (const auto error = terminate_errors.find(listed.pid); error != terminate_errors.end()) {
        return fail(error->second);
      }
      processes.erase(it);
      terminated.push_back(listed.pid);
      return {};
    }
    return fail("No such process (os error 3)");
  }

 private:
  const ProcessRecord* find(uint32_t pid) const {
    for (const ProcessRecord& record : processes) {
      if (record.pid == pid) return &record;
    }
    return nullptr;
  }
};

}  // namespace tallowen::platform
