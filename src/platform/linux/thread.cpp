#include "platform/thread.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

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

}  // namespace tallowen::platform
