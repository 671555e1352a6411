// The session engine as the account client sees it, for tests: a session list of phases behind a mutex, and a
// record of how the list was emptied (forgotten at sign-out, persisted empty after a reconciliation).
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "cloud/session_hooks.hpp"

namespace tallowen::test {

class FakeSessionHooks final : public tallowen::cloud::SessionHooks {
 public:
  struct List {
    std::vector<tallowen::records::SessionPhase> phases;
    int forgotten = 0;  // clear_and_forget calls
    int persisted = 0;  // clear_and_persist calls
    bool operator==(const List&) const = default;
    friend void PrintTo(const List& list, std::ostream* out) {
      *out << "{phases:";
      for (const auto phase : list.phases) *out << ' ' << static_cast<int>(phase);
      *out << ", forgotten " << list.forgotten << ", persisted " << list.persisted << '}';
    }
  };

  explicit FakeSessionHooks(std::vector<tallowen::records::SessionPhase> phases = {}) {
    list_.phases = std::move(phases);
  }

  std::unique_ptr<tallowen::cloud::HeldSessions> lock_sessions() override {
    return std::make_unique<Held>(std::unique_lock(mutex_), list_);
  }

  // The list as it stands (waits for a holder to finish).
  List list() {
    std::lock_guard lock(mutex_);
    return list_;
  }
  // A new list of sessions in these phases (the counts start again from 0).
  void set_phases(std::vector<tallowen::records::SessionPhase> phases) {
    std::lock_guard lock(mutex_);
    list_ = List{std::move(phases), 0, 0};
  }

 private:
  class Held final : public tallowen::cloud::HeldSessions {
   public:
    Held(std::unique_lock<std::mutex> lock, List& list) : lock_(std::move(lock)), list_(list) {}
    std::vector<tallowen::records::SessionPhase> phases() const override { return list_.phases; }
    void clear_and_forget() override {
      list_.phases.clear();
      ++list_.forgotten;
    }
    void clear_and_persist() override {
      list_.phases.clear();
      ++list_.persisted;
    }

   private:
    std::unique_lock<std::mutex> lock_;
    List& list_;
  };

  std::mutex mutex_;
  List list_;
};

}  // namespace tallowen::test
