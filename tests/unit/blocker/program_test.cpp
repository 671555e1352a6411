#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/tallowen-blocker/program.hpp"

namespace tallowen::blocker {
namespace {

TEST(ChooseMode, PrecedenceOverRepeatsAndCombinations) {
  const struct {
    std::vector<std::string> arguments;
    Mode mode;
  } table[] = {
      {{}, Mode::foreground},
      {{"--service"}, Mode::service},
      {{"--service", "--service"}, Mode::service},
      {{"--cleanup"}, Mode::cleanup},
      {{"--cleanup-nrpt"}, Mode::cleanup_nrpt},
      {{"--sink-only"}, Mode::sink_only},
      {{"--service", "--cleanup"}, Mode::cleanup},
      {{"--cleanup-nrpt", "--cleanup"}, Mode::cleanup},
      {{"--cleanup-nrpt", "--service"}, Mode::cleanup_nrpt},
      {{"--cleanup-nrpt", "--sink-only"}, Mode::sink_only},
      {{"--service", "--sink-only", "--cleanup"}, Mode::sink_only},
      {{"--stop"}, Mode::stop},
      {{"--stop", "--sink-only", "--cleanup"}, Mode::stop},
      {{"--help"}, Mode::help},
      {{"--stop", "--version", "--help"}, Mode::help},
      {{"--version"}, Mode::version},
      {{"--cleanup", "--version"}, Mode::version},
  };
  for (const auto& row : table) {
    const auto mode = choose_mode(row.arguments);
    ASSERT_TRUE(mode.has_value()) << mode.error();
    EXPECT_EQ(*mode, row.mode);
  }
}

TEST(ChooseMode, TheFirstArgumentThatIsNotAcceptedIsReported) {
  const struct {
    std::vector<std::string> arguments;
    std::string refused;
  } table[] = {
      {{"--Service"}, "--Service"},
      {{"-service"}, "-service"},
      {{"---service"}, "---service"},
      {{"--service=1"}, "--service=1"},
      {{"--service", ""}, ""},
      {{"service"}, "service"},
      {{"--cleanup", "--bogus", "--other"}, "--bogus"},
      {{"--sink-only", "x"}, "x"},
      {{"-h"}, "-h"},
      {{"--help", "--Stop"}, "--Stop"},
  };
  for (const auto& row : table) {
    const auto mode = choose_mode(row.arguments);
    ASSERT_FALSE(mode.has_value());
    EXPECT_EQ(mode.error(), row.refused);
  }
}

}  // namespace
}  // namespace tallowen::blocker
