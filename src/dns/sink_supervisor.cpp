#include "dns/sink_supervisor.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "platform/dns_client.hpp"
#include "platform/event.hpp"

namespace tallowen::dns {

// A resolver loop on its own thread, with its socket; aborting it sets its stop event and joins the thread.
struct SinkSupervisor::LoopTask {
  std::unique_ptr<platform::UdpSocket> socket;
  platform::Event stop;
  std::atomic<bool> finished{false};
  std::string outcome;  // written by the loop thread before `finished`
  std::thread thread;

  LoopTask(std::unique_ptr<platform::UdpSocket> bound, const SinkCells& cells, LogWriter write_log)
      : socket(std::move(bound)) {
    thread = std::thread([this, roots = cells.live_roots, stats = cells.sink_stats, wake = cells.wake,
                          write_log = std::move(write_log)] {
      try {
        sink_loop(*socket, *roots, *stats, stop, SinkLoopOptions{.every_name = false, .write_log = write_log, .pause = {}});
        outcome = "returned";
      } catch (const std::exception& error) {
        outcome = fmt::format("failed: {}", error.what());
      } catch (...) {
        outcome = "failed: unknown exception";
      }
      finished.store(true);
      wake->poke();
    });
  }

  ~LoopTask() {
    stop.set();
    thread.join();
  }
};

void SupervisorWake::poke() {
  {
    std::lock_guard lock(mutex_);
    poked_ = true;
  }
  poked_changed_.notify_all();
}

bool SupervisorWake::wait(std::stop_token stop, std::optional<std::chrono::nanoseconds> limit) {
  std::unique_lock lock(mutex_);
  const auto poked = [this] { return poked_; };
  if (limit) poked_changed_.wait_for(lock, stop, *limit, poked);
  else poked_changed_.wait(lock, stop, poked);
  const bool was_poked = poked_;
  poked_ = false;
  return was_poked;
}

void set_sink_wanted(const SinkCells& cells, bool wanted) {
  if (cells.sink_wanted->exchange(wanted) != wanted) cells.wake->poke();
}

Result<std::unique_ptr<platform::UdpSocket>> bind_sink_socket() {
  return platform::bind_udp_exclusive({kSinkEndpoint.address, platform::dns_server_port()});
}

SinkSupervisor::SinkSupervisor(SinkCells cells, SocketBinder bind, LogWriter write_log, const platform::Clock& clock)
    : cells_(std::move(cells)),
      bind_(std::move(bind)),
      write_log_(std::move(write_log)),
      clock_(clock),
      next_bind_at_ns_(clock.monotonic_ns()) {}

SinkSupervisor::~SinkSupervisor() {
  if (task_) release();
}

void SinkSupervisor::release() {
  task_.reset();  // sets the stop, waits for the loop, closes the socket
  cells_.sink_live->exchange(false);
}

void SinkSupervisor::run_period() {
  const bool wanted = cells_.sink_wanted->load();
  if (task_) {
    if (!wanted) {
      release();
      last_bind_error_.reset();
      write_log_("sink resolver released (no wildcard root live)");
    } else if (task_->finished.load()) {
      const std::string outcome = task_->outcome;
      release();
      write_log_(fmt::format("sink resolver task ended ({}); rebinding in 5 s", outcome));
      next_bind_at_ns_ = clock_.monotonic_ns() + std::chrono::nanoseconds(kBindRetry).count();
    }
    return;
  }
  if (!wanted || clock_.monotonic_ns() < next_bind_at_ns_) return;

  Result<std::unique_ptr<platform::UdpSocket>> bound = bind_();
  if (!bound) {
    cells_.sink_live->exchange(false);
    if (last_bind_error_ != bound.error()) {
      write_log_(fmt::format("sink bind failed ({}); wildcard layer off, hosts block only; retrying every 5 s",
                             bound.error()));
      last_bind_error_ = bound.error();
    }
    next_bind_at_ns_ = clock_.monotonic_ns() + std::chrono::nanoseconds(kBindRetry).count();
    return;
  }
  last_bind_error_.reset();
  const platform::Ipv4Endpoint endpoint = (*bound)->local_endpoint();
  task_ = std::make_unique<LoopTask>(std::move(*bound), cells_, write_log_);
  cells_.sink_live->exchange(true);
  write_log_(fmt::format("sink resolver bound on {}", endpoint.text()));
}

std::optional<std::chrono::nanoseconds> SinkSupervisor::next_period_in() const {
  if (task_ || !cells_.sink_wanted->load()) return std::nullopt;
  return std::chrono::nanoseconds(std::max<int64_t>(0, next_bind_at_ns_ - clock_.monotonic_ns()));
}

std::jthread spawn_sink_supervisor(SinkCells cells, LogWriter write_log) {
  return std::jthread([cells = std::move(cells), write_log = std::move(write_log)](std::stop_token stop) mutable {
    const std::shared_ptr<SupervisorWake> wake = cells.wake;
    SinkSupervisor supervisor(std::move(cells), bind_sink_socket, write_log, platform::clock());
    while (true) {
      std::optional<std::chrono::nanoseconds> next = std::nullopt;
      // A period that throws (a thread that cannot be started) is logged; a period after the hold tries again.
      try {
        supervisor.run_period();
        next = supervisor.next_period_in();
      } catch (const std::exception& error) {
        write_log(fmt::format("sink supervisor period failed: {}", error.what()));
        next = kBindRetry;
      }
      wake->wait(stop, next);
      if (stop.stop_requested()) return;
    }
  });
}

}  // namespace tallowen::dns
