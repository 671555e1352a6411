#include "platform/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <system_error>
#include <thread>

#include "platform/os_error.hpp"

namespace tallowen::platform {

Status spawn_detached_thread(const std::string& name, std::function<void()> body) {
  try {
    std::thread thread([name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      body();
    });
    thread.detach();
    return {};
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
}

Status raise_to_real_time(int thread_id) {
  const sched_param lowest{.sched_priority = 1};
  if (::sched_setscheduler(thread_id, SCHED_FIFO | SCHED_RESET_ON_FORK, &lowest) != 0) return fail(last_os_error());
  return {};
}

Status lower_to_ordinary(int thread_id) {
  const sched_param ordinary{.sched_priority = 0};
  if (::sched_setscheduler(thread_id, SCHED_OTHER | SCHED_RESET_ON_FORK, &ordinary) != 0) return fail(last_os_error());
  return {};
}

}  // namespace tallowen::platform
