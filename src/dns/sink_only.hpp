// The --sink-only mode of the blocker service: the sink resolver alone on 127.0.53.1 port 53, answering
// every name, without supervisor, tick or rules.
#pragma once

#include <cstdio>

#include "dns/sink_loop.hpp"
#include "dns/sink_supervisor.hpp"
#include "platform/event.hpp"

namespace tallowen::dns {

// Binds with `bind`, writes the listening line (or "sink bind failed: {}") to `err` and runs the loop until
// `stop` is set. Returns the exit code: 1 when the socket cannot be bound, else 0 once stopped.
int run_sink_only(const SocketBinder& bind, std::FILE* err, const LogWriter& write_log, const platform::Event& stop);

// The program's mode: the fixed address and standard error; it runs until the process is ended from outside.
int run_sink_only(const LogWriter& write_log);

}  // namespace tallowen::dns
