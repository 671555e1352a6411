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

namespace tallowen::account_service {

// Most institutions one search answers.
inline constexpr std::size_t kMaxInstitutionResults = 20;

// GET /universities?q=: {"items": [{"institutionId", "n", "c", "city", "id"}]} for the institutions whose name
// holds the query (ASCII letters compared without case; names starting with it first); 400 for a query
// shorter than 2 bytes after trimming.
Reply search_institutions(std::string_view query);

class FunnelRuns {
 public:
  // POST /funnel/track: keeps the run's latest record (by "runId"; an older "seq" than the kept one is
  // answered but not kept); 204. 400 for a body that is not an object with a text "runId".
  Reply track(const nlohmann::json& body);
  // For tests: the kept record of a run.
  std::optional<nlohmann::json> run(std::string_view run_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json, std::less<>> runs_;
};

}  // namespace tallowen::account_service
