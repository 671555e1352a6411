#include "platform/thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "platform/os_error.hpp"

namespace tallowen::platform {

Status favour_calling_thread() {
  // The thread's own nice value (a thread is its own scheduling entity): ten steps above ordinary processes.
  constexpr int kFavouredNice = -10;
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kFavouredNice) != 0) return fail(last_os_error());
  return {};
}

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

}  // namespace tallowen::platform
