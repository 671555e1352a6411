// The blocker service program.
#include <string>
#include <vector>

#include "program.hpp"

int main(int argc, char** argv) {
  return tallowen::blocker::blocker_main(std::vector<std::string>(argv, argv + argc));
}
