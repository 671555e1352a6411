#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "integration/session/temporary_sysroot.hpp"
#include "platform/hosts_file.hpp"
#include "platform/pipe.hpp"
#include "session/session.hpp"
#include "session/session_file.hpp"

namespace {

bool in_temporary_folder(const std::filesystem::path& path) {
  return path.string().starts_with((std::filesystem::temp_directory_path() / "tallowen-test-").string());
}

TEST(TemporarySysroot, NoTestOfThisProgramReachesTheMachinesFiles) {
  EXPECT_TRUE(in_temporary_folder(tallowen::platform::blocker_pipe_path()))
      << tallowen::platform::blocker_pipe_path();
  EXPECT_TRUE(in_temporary_folder(tallowen::platform::hosts_path())) << tallowen::platform::hosts_path();
  const auto session_file = tallowen::session::session_file_path();
  ASSERT_TRUE(session_file.has_value());
  EXPECT_TRUE(in_temporary_folder(*session_file)) << *session_file;
}

}  // namespace
