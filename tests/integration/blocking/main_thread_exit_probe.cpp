// A stand-in for a program that ends its main thread and goes on in another: the first thread exits at once
// (and shows as a zombie) while a second one sleeps for the seconds given (600 when none are).
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

void* sleep_for(void* seconds) {
  ::sleep(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(seconds)));
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long seconds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 600;
  pthread_t other;
  if (::pthread_create(&other, nullptr, sleep_for, reinterpret_cast<void*>(seconds)) != 0) return 1;
  ::pthread_exit(nullptr);
}
