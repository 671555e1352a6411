// The local account service's answers that need no account: the institution directory (a small
// registry-style list of its own, searched by name) and the funnel runs the desktop application reports.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bin/tallowen-account-service/accounts.hpp"
#include "bin/tallowen-account-service/budgets.hpp"

namespace tallowen::account_service {

// Most institutions one search answers.
inline constexpr std::size_t kMaxInstitutionResults = 20;

// GET /universities?q=: {"items": [{"institutionId", "n", "c", "city", "id"}]} for the institutions whose name
// holds the query (ASCII letters compared without case; names starting with it first); 400 for a query
// shorter than 2 bytes after trimming.
Reply search_institutions(std::string_view query);

// The funnel runs kept, per peer and in all; a record over a day old gives way to new ones.
inline constexpr std::size_t kFunnelRunsPerPeer = 64;
inline constexpr std::size_t kFunnelBytesPerPeer = std::size_t{256} << 10;
inline constexpr std::size_t kFunnelRuns = 1024;
inline constexpr std::size_t kFunnelBytes = std::size_t{4} << 20;

class FunnelRuns {
 public:
  // POST /funnel/track from `peer`: keeps the run's latest record (by "runId"; an older "seq" than the kept one is
  // answered but not kept); 204. 400 for a body that is not an object with a text "runId"; 429 when the record
  // would take the peer, or everyone, past the runs or bytes kept.
  Reply track(PeerId peer, const nlohmann::json& body);
  // For tests: the kept record of a run.
  std::optional<nlohmann::json> run(std::string_view run_id) const;

 private:
  struct Kept {
    PeerId peer = kUnknownPeer;
    double seq = 0;
    int64_t kept_at_ms = 0;
    std::string text;  // the record, compact
  };
  struct Usage {
    std::size_t runs = 0;
    std::size_t bytes = 0;
  };
  void drop(std::map<std::string, Kept, std::less<>>::iterator run);

  mutable std::mutex mutex_;
  std::map<std::string, Kept, std::less<>> runs_;
  std::map<PeerId, Usage> by_peer_;
  Usage all_;
};

}  // namespace tallowen::account_service
