#include "platform/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <memory>
#include <utility>

#include "platform/os_error.hpp"

namespace tallowen::platform {

namespace {

struct NamedBody {
  std::string name;
  std::function<void()> body;
};

void* run_named(void* started) {
  const std::unique_ptr<NamedBody> named(static_cast<NamedBody*>(started));
  pthread_setname_np(pthread_self(), named->name.substr(0, 15).c_str());
  named->body();
  return nullptr;
}

// Starts body on a detached thread with the name, as an ordinary thread or one step above the lowest real-time
// priority (set before its first instruction: it never runs as an ordinary thread).
Status start_detached(const std::string& name, std::function<void()> body, bool above_real_time) {
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) return fail(os_error_text(error));
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (above_real_time) {
    const sched_param above_lowest{.sched_priority = 2};
    pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attributes, SCHED_FIFO);
    pthread_attr_setschedparam(&attributes, &above_lowest);
  }
  auto named = std::make_unique<NamedBody>(NamedBody{name, std::move(body)});
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, &run_named, named.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) return fail(os_error_text(error));
  static_cast<void>(named.release());  // the thread owns it now
  return {};
}

}  // namespace

Status spawn_detached_thread(const std::string& name, std::function<void()> body) {
  return start_detached(name, std::move(body), false);
}

Status spawn_detached_thread_above_real_time(const std::string& name, std::function<void()> body) {
  return start_detached(name, std::move(body), true);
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
