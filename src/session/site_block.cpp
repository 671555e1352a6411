#include "session/site_block.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "blocking/hosts.hpp"
#include "friction/policy.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "session/ipc.hpp"

namespace tallowen::session {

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

namespace logging = tallowen::platform;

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
      // A write refused for want of rights gets the advice that would help; other causes get their own.
      const std::string text = local.error().kind == blocking::HostsError::Kind::NotAdmin
                                   ? fmt::format(kSiteBlockFailed, local.error().text())
                                   : fmt::format(kLocalHostsFailed, local.error().text(), retrying);
      log_once(retry, logging::LogLevel::error, text);
      return;
    }
    blocking::flush_dns_cache();
  }
  logging::log_info(kTarget, "site block: {} domain(s) blocked (union)", site_union.size());
  inner.applied_sites = std::move(site_union);
  retry = LocalHostsRetry{};
}

bool site_blocking_available() {
  if (std::holds_alternative<session::reply::Ok>(session::blocker_request(records::request::Ping{}))) return true;
  return blocking::hosts_writable();
}

}  // namespace tallowen::session
