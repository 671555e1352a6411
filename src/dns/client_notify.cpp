#include "dns/client_notify.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "blocking/hosts.hpp"
#include "dns/policy_table.hpp"
#include "platform/child.hpp"
#include "platform/dns_client.hpp"
#include "platform/log.hpp"

namespace tallowen::dns {

namespace platform = tallowen::platform;

tallowen::Status paramchange_dnscache() { return platform::dns_client_paramchange(); }

void register_dns() {
  const std::optional<std::vector<std::string>> command = platform::dns_register_command();
  if (!command) {
    platform::log_debug(LOG_TARGET, "ipconfig /registerdns done: this machine registers no names");
    return;
  }
  platform::ChildRequest request;
  request.argv = *command;
  const tallowen::Result<platform::ChildResult> ran = platform::run_child(request);
  if (!ran) {
    platform::log_warn(LOG_TARGET, "failed to spawn ipconfig /registerdns: {}", ran.error());
    return;
  }
  if (ran->exit_code != 0) {
    platform::log_warn(LOG_TARGET, "ipconfig /registerdns returned non-zero: {}", ran->stderr_bytes);
    return;
  }
  platform::log_debug(LOG_TARGET, "ipconfig /registerdns done");
}

void notify_dns_client(std::string_view tag, const ServiceLogLine& write_log) {
  if (tallowen::Status changed = paramchange_dnscache(); !changed) {
    write_log(fmt::format("{}: Dnscache PARAMCHANGE refused ({}); relying on the flush", tag, changed.error()));
  }
  blocking::flush_dns_cache();
}

}  // namespace tallowen::dns
