// The user's folders kept from other users: where the runtime folder is without $XDG_RUNTIME_DIR (never a name in
// /tmp), folders made 0700 with the ones missing above them, and what an earlier version left open to others
// closed to them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/app_dirs.hpp"
#include "support/other_user.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace tallowen::platform {
namespace {

using tallowen::test::ScopedEnvironment;
using tallowen::test::ScopedUmask;
using tallowen::test::TempDir;
using tallowen::test::write_file;

// The kind and the permission bits, of a link itself.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode;
}

TEST(RuntimeFolder, IsNeverANameInAFolderEveryUserMayWriteTo) {
  const std::string run_user = "/run/user/" + std::to_string(::getuid());
  const struct {
    const char* name;
    std::optional<std::string> runtime;
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {"runtime folder", "/run/user/1000", "/home/ann", "/run/user/1000/app.tallowen.desktop"},
      {"no runtime folder", std::nullopt, "/home/ann", "/home/ann/.cache/app.tallowen.desktop"},
      {"an empty one", "", "/home/ann", "/home/ann/.cache/app.tallowen.desktop"},
      {"a relative one", "run", "/home/ann", "/home/ann/.cache/app.tallowen.desktop"},
      {"neither", std::nullopt, std::nullopt, run_user + "/app.tallowen.desktop"},
      {"a relative home", std::nullopt, "home/ann", run_user + "/app.tallowen.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment environment;
    environment.set("XDG_RUNTIME_DIR", c.runtime);
    environment.set("HOME", c.home);
    EXPECT_EQ(user_runtime_folder("app.tallowen.desktop"), c.expected);
  }
}

// The application and its account service find the socket in the same folder.
TEST(RuntimeFolder, HoldsTheAccountServicesSocketWhereTheServiceListens) {
  ScopedEnvironment environment;
  environment.unset("XDG_RUNTIME_DIR");
  environment.set("HOME", "/home/ann");
  EXPECT_EQ(account_service_socket(), "/home/ann/.cache/tallowen-account-service/service.sock");
}

TEST(RuntimeFolder, IsMadePrivateInTheHomeWithTheFoldersAboveIt) {
  TempDir home;
  ScopedEnvironment environment;
  environment.unset("XDG_RUNTIME_DIR");
  environment.set("HOME", home.path().string());
  ScopedUmask open_umask(022);
  auto folder = app_runtime_dir();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, home.path() / ".cache" / "app.tallowen.desktop");
  EXPECT_EQ(mode_of(home.path() / ".cache"), S_IFDIR | 0700);
  EXPECT_EQ(mode_of(*folder), S_IFDIR | 0700);
}

// What holds the name already is refused, never used: a link (even to a private folder of this user's), a file,
// a folder open to others.
TEST(RuntimeFolder, RefusesWhatHoldsItsNameUnlessItIsAPrivateFolderOfTheUser) {
  const struct {
    const char* name;
    void (*place)(const std::filesystem::path& folder, const std::filesystem::path& elsewhere);
    bool accepted;
  } cases[] = {
      {"a private folder of the user's",
       [](const std::filesystem::path& folder, const std::filesystem::path&) { ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0); },
       true},
      {"a folder open to others",
       [](const std::filesystem::path& folder, const std::filesystem::path&) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
       },
       false},
      {"a link to a private folder",
       [](const std::filesystem::path& folder, const std::filesystem::path& elsewhere) {
         ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
       },
       false},
      {"a file", [](const std::filesystem::path& folder, const std::filesystem::path&) { write_file(folder, "x"); },
       false},
      {"another user's folder",
       [](const std::filesystem::path& folder, const std::filesystem::path&) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         ASSERT_EQ(::chown(folder.c_str(), tallowen::test::kNobody, tallowen::test::kNobody), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedEnvironment environment;
    environment.unset("XDG_RUNTIME_DIR");
    environment.set("HOME", home.path().string());
    ASSERT_EQ(::mkdir((home.path() / ".cache").c_str(), 0700), 0);
    const std::filesystem::path folder = home.path() / ".cache" / "app.tallowen.desktop";
    c.place(folder, home.path() / "elsewhere");
    auto made = app_runtime_dir();
    EXPECT_EQ(made.has_value(), c.accepted) << (made ? made->string() : made.error());
    if (!made) {
      EXPECT_EQ(made.error(), folder.string() + " is not a private folder of this user");
    }
  }
}

TEST(OwnerOnlyFolders, AreMadeWithTheFoldersMissingAboveThem) {
  TempDir root;
  ScopedUmask open_umask(022);
  ASSERT_EQ(::mkdir((root.path() / "kept").c_str(), 0755), 0);
  const std::filesystem::path folder = root.path() / "kept" / "share" / "app";
  ASSERT_TRUE(make_owner_only_folders(folder));
  EXPECT_EQ(mode_of(root.path() / "kept"), S_IFDIR | 0755);  // an existing folder above is not ours to change
  EXPECT_EQ(mode_of(root.path() / "kept" / "share"), S_IFDIR | 0700);
  EXPECT_EQ(mode_of(folder), S_IFDIR | 0700);
  EXPECT_TRUE(make_owner_only_folders(folder)) << "an existing folder is made again without complaint";

  write_file(root.path() / "file", "x");
  for (const auto& held : {root.path() / "file", root.path() / "file" / "below"}) {
    SCOPED_TRACE(held);
    const Status refused = make_owner_only_folders(held);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Not a directory (os error 20)");
  }
}

TEST(OwnerOnlyFolders, WhatAnEarlierVersionLeftOpenIsClosedToOthers) {
  TempDir root;
  const std::filesystem::path folder = root.path() / "data";
  const std::filesystem::path outside = root.path() / "outside";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  write_file(outside, "x");
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  enum class Kind { file, subfolder, link_outside, others_file };
  const struct {
    const char* name;
    Kind kind;
    mode_t made;
    mode_t expected;
  } entries[] = {
      {"a file readable by all", Kind::file, 0644, S_IFREG | 0600},
      {"a file writable by the group", Kind::file, 0660, S_IFREG | 0600},
      {"a private file", Kind::file, 0400, S_IFREG | 0400},
      {"a folder open to all", Kind::subfolder, 0755, S_IFDIR | 0700},
      {"a link to a file outside", Kind::link_outside, 0, S_IFLNK | 0777},
      {"another user's file", Kind::others_file, 0644, S_IFREG | 0644},
  };
  for (const auto& entry : entries) {
    const std::filesystem::path path = folder / entry.name;
    if (entry.kind == Kind::link_outside) {
      ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
      continue;
    }
    if (entry.kind == Kind::subfolder) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      write_file(path, "x");
    }
    ASSERT_EQ(::chmod(path.c_str(), entry.made), 0);
    if (entry.kind == Kind::others_file) {
      ASSERT_EQ(::chown(path.c_str(), tallowen::test::kNobody, tallowen::test::kNobody), 0);
    }
  }

  ASSERT_TRUE(keep_from_others(folder));
  EXPECT_EQ(mode_of(folder), S_IFDIR | 0700);
  for (const auto& entry : entries) EXPECT_EQ(mode_of(folder / entry.name), entry.expected) << entry.name;
  EXPECT_EQ(mode_of(outside), S_IFREG | 0644) << "a link is never followed";
  EXPECT_TRUE(keep_from_others(root.path() / "missing")) << "a missing folder is nothing to do";
}

}  // namespace
}  // namespace tallowen::platform
