// The sink supervisor: binds the sink socket and runs the resolver loop while the enforcement tick wants it,
// releases both when it no longer does, and publishes whether the resolver is live. A bind that fails is
// logged once per distinct error and retried every 5 s. It sleeps until the wanted flag changes, the loop ends
// or a retry is due.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "dns/sink_loop.hpp"
#include "dns/sink_roots.hpp"
#include "platform/clock.hpp"
#include "platform/result.hpp"
#include "platform/udp_socket.hpp"

namespace tallowen::dns {

inline constexpr std::chrono::seconds kBindRetry{5};

// Wakes the supervisor's thread: the wanted flag changed or the loop ended. A poke made while the thread works
// is kept for its next wait.
class SupervisorWake {
 public:
  void poke();
  // Until a poke (taken: true), the limit or the stop.
  bool wait(std::stop_token stop, std::optional<std::chrono::nanoseconds> limit);

 private:
  std::mutex mutex_;
  std::condition_variable_any poked_changed_;
  bool poked_ = false;
};

// The service cells the supervisor and its loop use.
struct SinkCells {
  std::shared_ptr<std::atomic<bool>> sink_wanted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> sink_live = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LiveRootsCell> live_roots = std::make_shared<LiveRootsCell>();
  std::shared_ptr<SinkStats> sink_stats = std::make_shared<SinkStats>();
  std::shared_ptr<SupervisorWake> wake = std::make_shared<SupervisorWake>();
};

// Sets the wanted flag, waking the supervisor when it changes.
void set_sink_wanted(const SinkCells& cells, bool wanted);

using SocketBinder = std::function<Result<std::unique_ptr<platform::UdpSocket>>()>;

// The socket on 127.0.53.1 port 53.
Result<std::unique_ptr<platform::UdpSocket>> bind_sink_socket();

class SinkSupervisor {
 public:
  // `clock` must outlive the supervisor; the first bind is tried no earlier than now.
  SinkSupervisor(SinkCells cells, SocketBinder bind, LogWriter write_log, const platform::Clock& clock);
  ~SinkSupervisor();  // releases a running loop
  SinkSupervisor(const SinkSupervisor&) = delete;
  SinkSupervisor& operator=(const SinkSupervisor&) = delete;

  // One period's work: act on the wanted flag, the loop's state and the bind hold.
  void run_period();
  // How long until a period has work that nothing wakes it for (a bind retry after the hold); nothing when
  // only a wake brings work.
  std::optional<std::chrono::nanoseconds> next_period_in() const;

 private:
  struct LoopTask;

  void release();

  SinkCells cells_;
  SocketBinder bind_;
  LogWriter write_log_;
  const platform::Clock& clock_;
  std::unique_ptr<LoopTask> task_;
  std::optional<std::string> last_bind_error_;
  int64_t next_bind_at_ns_;
};

// The supervisor on its own thread: a period at each wake and when a retry is due, until the thread is asked
// to stop, then the loop is released.
std::jthread spawn_sink_supervisor(SinkCells cells, LogWriter write_log);

}  // namespace tallowen::dns
