// Telling the DNS Client about policy changes: the PARAMCHANGE control, the re-registration of the machine's
// names, and both joined with a resolver cache flush for the service's clean-up steps and the self-check.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tallowen::dns {

// Sends PARAMCHANGE to the DNS Client; its error text when refused.
tallowen::Status paramchange_dnscache();

// Runs the machine's DNS registration command (ipconfig /registerdns on Windows; none on Linux) and logs the outcome.
void register_dns();

// A plain line for the service log.
using ServiceLogLine = std::function<void(std::string)>;

// PARAMCHANGE (a refusal is written to the service log with the tag), then always a resolver cache flush.
void notify_dns_client(std::string_view tag, const ServiceLogLine& write_log);

}  // namespace tallowen::dns
