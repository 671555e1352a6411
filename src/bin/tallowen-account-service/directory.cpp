#include "bin/tallowen-account-service/directory.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/ascii.hpp"
#include "platform/clock.hpp"

namespace tallowen::account_service {

namespace {

constexpr int64_t kFunnelRecordLifetimeMs = int64_t{24} * 3600 * 1000;

struct Institution {
  const char* institution_id;
  const char* name;
  const char* country;
  const char* city;
  const char* ror;  // the registry identifier's nine characters
};

// A handful of institutions in the registry's form, enough for searches by name in tests and development runs.
constexpr std::array kInstitutions{
    Institution{"inst-001", "Imperial College London", "United Kingdom", "London", "041kmwe10"},
    Institution{"inst-002", "University College London", "United Kingdom", "London", "02jx3x895"},
    Institution{"inst-003", "King's College London", "United Kingdom", "London", "0220mzb33"},
    Institution{"inst-004", "University of Oxford", "United Kingdom", "Oxford", "052gg0110"},
    Institution{"inst-005", "University of Cambridge", "United Kingdom", "Cambridge", "013meh722"},
    Institution{"inst-006", "Massachusetts Institute of Technology", "United States", "Cambridge", "042nb2s44"},
    Institution{"inst-007", "Harvard University", "United States", "Cambridge", "03vek6s52"},
    Institution{"inst-008", "Stanford University", "United States", "Stanford", "00f54p054"},
    Institution{"inst-009", "University of California, Berkeley", "United States", "Berkeley", "01an7q238"},
    Institution{"inst-010", "ETH Zurich", "Switzerland", "Zurich", "05a28rw58"},
    Institution{"inst-011", "EPFL - EPF Lausanne", "Switzerland", "Lausanne", "02s376052"},
    Institution{"inst-012", "Sorbonne Université", "France", "Paris", "02en5vm52"},
    Institution{"inst-013", "Université Paris Cité", "France", "Paris", "05f82e368"},
    Institution{"inst-014", "École Normale Supérieure - PSL", "France", "Paris", "05a0dhs15"},
    Institution{"inst-015", "Technical University of Munich", "Germany", "Munich", "02kkvpp62"},
    Institution{"inst-016", "KU Leuven", "Belgium", "Leuven", "05f950310"},
    Institution{"inst-017", "Politecnico di Milano", "Italy", "Milan", "01nffqt88"},
    Institution{"inst-018", "University of Tokyo", "Japan", "Tokyo", "057zh3y96"},
    Institution{"inst-019", "McGill University", "Canada", "Montreal", "01pxwe438"},
    Institution{"inst-020", "University of Toronto", "Canada", "Toronto", "03dbr7087"},
};

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

nlohmann::json item(const Institution& institution) {
  return {{"institutionId", institution.institution_id},
          {"n", institution.name},
          {"c", institution.country},
          {"city", institution.city},
          {"id", std::string("https://ror.org/") + institution.ror}};
}

}  // namespace

Reply search_institutions(std::string_view query) {
  const std::string wanted = tallowen::platform::ascii_lower(trim(query));
  if (wanted.size() < 2) return error_reply(400, "The query is too short.", "BAD_REQUEST");
  std::vector<nlohmann::json> starting;
  std::vector<nlohmann::json> inside;
  for (const Institution& institution : kInstitutions) {
    const auto at = tallowen::platform::ascii_lower(institution.name).find(wanted);
    if (at == std::string::npos) continue;
    (at == 0 ? starting : inside).push_back(item(institution));
  }
  nlohmann::json items = nlohmann::json::array();
  for (auto* list : {&starting, &inside}) {
    for (auto& entry : *list) {
      if (items.size() < kMaxInstitutionResults) items.push_back(std::move(entry));
    }
  }
  return Reply{200, nlohmann::json{{"items", std::move(items)}}};
}

Reply FunnelRuns::track(PeerId peer, const nlohmann::json& body) {
  if (!body.is_object() || !body.contains("runId") || !body["runId"].is_string()) {
    return error_reply(400, "The funnel record is malformed.", "BAD_REQUEST");
  }
  const std::string run_id = body["runId"].get<std::string>();
  const auto seq = body.find("seq");
  const double seq_value = seq != body.end() && seq->is_number() ? seq->get<double>() : 0.0;
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const int64_t now = tallowen::platform::clock().wall_ms();
  std::lock_guard lock(mutex_);
  for (auto run = runs_.begin(); run != runs_.end();) {
    const auto next = std::next(run);
    if (run->second.kept_at_ms + kFunnelRecordLifetimeMs <= now) drop(run);
    run = next;
  }
  const auto kept = runs_.find(run_id);
  if (kept != runs_.end() && seq_value < kept->second.seq) return Reply{204, std::nullopt};
  const bool same_peer = kept != runs_.end() && kept->second.peer == peer;
  const std::size_t replaced = kept != runs_.end() ? kept->second.text.size() : 0;
  const auto peer_usage = by_peer_.find(peer);
  const Usage own = peer_usage != by_peer_.end() ? peer_usage->second : Usage{};
  const std::size_t own_runs = own.runs + (same_peer ? 0 : 1);
  const std::size_t own_bytes = own.bytes + text.size() - (same_peer ? replaced : 0);
  const std::size_t all_runs = all_.runs + (kept != runs_.end() ? 0 : 1);
  const std::size_t all_bytes = all_.bytes + text.size() - replaced;
  if (own_runs > kFunnelRunsPerPeer || own_bytes > kFunnelBytesPerPeer || all_runs > kFunnelRuns ||
      all_bytes > kFunnelBytes) {
    Reply refused = error_reply(429, "Too many funnel records are kept. Try again later.", "RATE_LIMITED");
    refused.retry_after_seconds = 3600;
    return refused;
  }
  if (kept != runs_.end()) drop(kept);
  Usage& usage = by_peer_[peer];
  ++usage.runs;
  usage.bytes += text.size();
  ++all_.runs;
  all_.bytes += text.size();
  runs_.emplace(run_id, Kept{peer, seq_value, now, std::move(text)});
  return Reply{204, std::nullopt};
}

void FunnelRuns::drop(std::map<std::string, Kept, std::less<>>::iterator run) {
  Usage& usage = by_peer_[run->second.peer];
  --usage.runs;
  usage.bytes -= run->second.text.size();
  --all_.runs;
  all_.bytes -= run->second.text.size();
  if (usage.runs == 0) by_peer_.erase(run->second.peer);
  runs_.erase(run);
}

std::optional<nlohmann::json> FunnelRuns::run(std::string_view run_id) const {
  std::lock_guard lock(mutex_);
  const auto found = runs_.find(run_id);
  if (found == runs_.end()) return std::nullopt;
  return nlohmann::json::parse(found->second.text);
}

}  // namespace tallowen::account_service
