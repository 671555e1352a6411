#include "dns/sink_only.hpp"

#include <fmt/format.h>

namespace tallowen::dns {

int run_sink_only(const SocketBinder& bind, std::FILE* err, const LogWriter& write_log, const platform::Event& stop) {
  Result<std::unique_ptr<platform::UdpSocket>> bound = bind();
  if (!bound) {
    std::fputs(fmt::format("sink bind failed: {}\n", bound.error()).c_str(), err);
    return 1;
  }
  std::fputs(fmt::format("sink resolver listening on {} (answering every name)\n", (*bound)->local_endpoint().text()).c_str(),
             err);
  std::fflush(err);
  const LiveRootsCell no_roots;
  SinkStats stats;  // not reported: no tick runs in this mode
  sink_loop(**bound, no_roots, stats, stop, SinkLoopOptions{.every_name = true, .write_log = write_log, .pause = {}});
  return 0;
}

int run_sink_only(const LogWriter& write_log) {
  const platform::Event never;
  return run_sink_only(bind_sink_socket, stderr, write_log, never);
}

}  // namespace tallowen::dns
