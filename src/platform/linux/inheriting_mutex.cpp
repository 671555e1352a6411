#include "platform/inheriting_mutex.hpp"

#include <pthread.h>

#include <cstdlib>

namespace tallowen::platform {

struct InheritingMutex::Native {
  pthread_mutex_t mutex;
};

InheritingMutex::InheritingMutex() : native_(std::make_unique<Native>()) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
  // Fails only for want of memory or an unknown protocol, neither of which a caller could mend.
  if (pthread_mutex_init(&native_->mutex, &attributes) != 0) std::abort();
  pthread_mutexattr_destroy(&attributes);
}

InheritingMutex::~InheritingMutex() { pthread_mutex_destroy(&native_->mutex); }

void InheritingMutex::lock() {
  // The only errors are a deadlock on itself or an invalid mutex: faults of the caller.
  if (pthread_mutex_lock(&native_->mutex) != 0) std::abort();
}

bool InheritingMutex::try_lock() { return pthread_mutex_trylock(&native_->mutex) == 0; }

void InheritingMutex::unlock() { pthread_mutex_unlock(&native_->mutex); }

}  // namespace tallowen::platform
