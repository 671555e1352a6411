/*
 * Each pass publishes the friction policy, then compares the sites the running sessions want
 * blocked with the list last put in force, and goes on only when the two differ. The blocker
 * service is asked first; the hosts file is edited here only when the service fails and nothing
 * refuses the write. Success stores the new list in `applied_sites` and resets the retry record;
 * failure leaves `applied_sites` as it was, so a later pass tries again. The retry record carries
 * the pause and the last logged text from pass to pass, which keeps a lasting failure from filling
 * the log.
 */
#include "session/site_block.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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
  // std::unique drops only equal neighbours, so the sort must come first. The fixed order also
  // lets apply_site_block compare unions with plain equality, whatever the order of the sessions.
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
constexpr std::string_view kClearFailed = "site block clear failed: {}";
constexpr std::string_view kNoServiceNorRights = "blocker service unreachable and app not elevated";
// Said on a line of its own when the hosts file cannot be written for another cause than the rights.
constexpr std::string_view kHostsUnwritable = "site block: the hosts file cannot be written: {}";

int64_t monotonic_ns() { return tallowen::platform::clock().monotonic_ns(); }

// Logs a failure of the site-block pass, then each of its notes on a line of its own, unless the same was the
// last logged for this union.
void log_once(LocalHostsRetry& retry, logging::LogLevel level, const std::string& text,
              const std::vector<std::string>& notes) {
  // The text and its notes are compared as one, so a changed note alone logs the whole message
  // again.
  std::string whole = text;
  for (const std::string& note : notes) whole += "\n" + note;
  if (retry.logged == whole) return;
  logging::log(level, kTarget, text);
  for (const std::string& note : notes) logging::log(level, kTarget, note);
  retry.logged = std::move(whole);
}

// The note on a hosts file that cannot be written, when its cause is not the want of rights.
std::vector<std::string> refusal_notes(const blocking::HostsError& refusal) {
  if (refusal.kind == blocking::HostsError::Kind::NotAdmin) return {};
  return {fmt::format(kHostsUnwritable, refusal.detail)};
}

// Whether the pause after a failed local write still holds.
bool local_write_paused(const LocalHostsRetry& retry) {
  // A wait for another union has no deadline; it ends when apply_site_block resets the record. The
  // timed pause runs on the monotonic clock, so setting the wall clock neither shortens nor
  // stretches it.
  return retry.until_change || (retry.failures > 0 && monotonic_ns() < retry.next_try_ns);
}

// Records a failed local write: a UTF-16 file waits for another union, anything else a growing pause. The note
// that says which.
std::string note_local_failure(LocalHostsRetry& retry, const blocking::HostsError& error) {
  if (error.kind == blocking::HostsError::Kind::Utf16) {
    retry.until_change = true;
    return "site block: the hosts file is not written again until the blocked sites change";
  }
  // The count stops at its maximum: a wrap to 0 would look like no failure at all to
  // local_write_paused and drop the pause.
  retry.failures = retry.failures == std::numeric_limits<uint32_t>::max() ? retry.failures : retry.failures + 1;
  // The first failure gives 1 second, then 2, 4, 8, 16 and 32; from the seventh on, 64 is cut to
  // 60.
  const uint32_t doublings = std::min<uint32_t>(retry.failures - 1, 6);
  const int64_t pause_seconds = std::min<int64_t>(int64_t{1} << doublings, kLongestHostsPauseSeconds);
  retry.next_try_ns = monotonic_ns() + pause_seconds * kNanosPerSecond;
  return "site block: the hosts file is written again after a growing pause";
}

// Tries the service, then the local file, as the apply path does. Both ways of success fall
// through to the reset at the end; each failure returns before it, so the old list stays in
// `applied_sites` and the clear is tried again.
void clear_site_block(SessionInner& inner) {
  LocalHostsRetry& retry = inner.hosts_retry;
  constexpr std::string_view cleared = "site block cleared (no running session blocks a site)";
  if (session::blocker_clear()) {
    logging::log_info(kTarget, "{}", cleared);
  } else if (const std::optional<blocking::HostsError> refusal = blocking::hosts_write_refusal()) {
    log_once(retry, logging::LogLevel::warn, fmt::format(kClearFailed, kNoServiceNorRights), refusal_notes(*refusal));
    return;
  } else if (local_write_paused(retry)) {
    return;
  } else if (blocking::HostsResult<bool> local = blocking::clear_hosts_block(); local) {
    blocking::flush_dns_cache();
    logging::log_info(kTarget, "{}", cleared);
  } else {
    const std::string retrying = note_local_failure(retry, local.error());
    log_once(retry, logging::LogLevel::warn, fmt::format(kClearFailed, local.error().text()), {retrying});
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
  // Published before the early return below, because the entries can change while the union does
  // not: when one of two sessions blocking the same site ends, the union stays equal but its entry
  // must go.
  friction::publish_friction_policy(site_union, entries);
  if (site_union == inner.applied_sites) return;
  LocalHostsRetry& retry = inner.hosts_retry;
  if (retry.sites != site_union) {
    // A new union starts with no pause and no remembered log text, so it is tried at once and its
    // first failure is logged.
    retry = LocalHostsRetry{};
    retry.sites = site_union;
  }

  if (site_union.empty()) {
    clear_site_block(inner);
    return;
  }

  Status sent = session::blocker_apply(site_union);
  // The write refusal is looked up only after the service failed. With no refusal, control goes on
  // to the local write below.
  if (const std::optional<blocking::HostsError> refusal = sent ? std::nullopt : blocking::hosts_write_refusal()) {
    log_once(retry, logging::LogLevel::error, fmt::format(kSiteBlockFailed, sent.error()), refusal_notes(*refusal));
    return;
  }
  if (!sent) {
    if (local_write_paused(retry)) return;
    if (blocking::HostsResult<std::size_t> local = blocking::apply_hosts_block(site_union, {}); !local) {
      const std::string retrying = note_local_failure(retry, local.error());
      log_once(retry, logging::LogLevel::error, fmt::format(kSiteBlockFailed, local.error().text()), {retrying});
      return;
    }
    // Names resolved before the edit may still sit in the DNS cache and would bypass the new hosts
    // entries until they expire.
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
