// The blocker service program.
#include <string>
#include <vector>

#include "platform/free_memory.hpp"
#include "program.hpp"

int main(int argc, char** argv) {
  // The request workers share two heaps: a flood of large requests leaves fewer pages behind.
  tallowen::platform::share_heap_arenas();
  return tallowen::blocker::blocker_main(std::vector<std::string>(argv, argv + argc));
}
