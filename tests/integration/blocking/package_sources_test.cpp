// The machine's APT sources under a temporary system root: which files are read, and how the hosts they name
// are protected from the reading on, until the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "blocking/domain.hpp"
#include "blocking/expand.hpp"
#include "blocking/hosts.hpp"
#include "blocking/package_sources.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace tallowen::blocking {
namespace {

using Names = std::vector<std::string>;
using tallowen::test::write_file;

class MachineSources : public testing::Test {
 protected:
  void SetUp() override { environment_.set("TALLOWEN_SYSROOT", root_.path().string()); }
  // Nothing read here stays protected for the next test.
  void TearDown() override {
    std::filesystem::remove_all(root_.path() / "etc");
    refresh_package_sources();
  }

  std::filesystem::path apt() const { return root_.path() / "etc" / "apt"; }

  tallowen::test::TempDir root_;
  tallowen::test::ScopedEnvironment environment_;
};

TEST_F(MachineSources, BothFormsAreReadAndOtherFileNamesIgnored) {
  EXPECT_EQ(read_package_source_hosts(), Names{});  // no apt folder at all
  write_file(apt() / "sources.list", "deb http://ftp.fr.debian.org/debian bookworm main\n");
  write_file(apt() / "sources.list.d" / "vendor.list", "deb [arch=amd64] https://apt.vendor.example/ stable main\n");
  write_file(apt() / "sources.list.d" / "debian.sources",
             "Types: deb\nURIs: https://mirror.example.net/debian http://deb.debian.org/debian\nSuites: bookworm\n");
  write_file(apt() / "sources.list.d" / "old.list.save", "deb http://saved.example/ bookworm main\n");
  write_file(apt() / "sources.list.d" / "notes.txt", "deb http://notes.example/ bookworm main\n");
  EXPECT_EQ(read_package_source_hosts(),
            (Names{"apt.vendor.example", "deb.debian.org", "ftp.fr.debian.org", "mirror.example.net"}));
}

TEST_F(MachineSources, NamedMirrorsAreProtectedFromTheRefreshOn) {
  write_file(apt() / "sources.list",
             "deb http://ftp.fr.debian.org/debian bookworm main\n"
             "deb http://m.mirror-example.org/debian bookworm main\n");
  refresh_package_sources();
  EXPECT_TRUE(is_protected_host("ftp.fr.debian.org"));
  EXPECT_FALSE(is_protected_host("www.ftp.fr.debian.org"));  // the named host only
  EXPECT_EQ(normalize_host("https://ftp.fr.debian.org/debian"), std::nullopt);
  EXPECT_EQ(wildcard_roots(Names{"ftp.fr.debian.org"}), Names{});
  // A mirror that is a front door of a blocked site stays out of the hosts block.
  const ExpandedHosts expanded = expand_hosts(Names{"mirror-example.org"}, {});
  EXPECT_EQ(expanded.left_out, Names{"m.mirror-example.org"});
  EXPECT_EQ(std::count(expanded.hosts.begin(), expanded.hosts.end(), "m.mirror-example.org"), 0);
  EXPECT_EQ(std::count(expanded.hosts.begin(), expanded.hosts.end(), "app.mirror-example.org"), 1);
  EXPECT_EQ(hosts_block_lines(Names{"mirror-example.org"}, {}).left_out, Names{"m.mirror-example.org"});
  // Blocking the parent domain keeps every package host reachable as an exemption.
  EXPECT_EQ(protected_hosts_under(Names{"debian.org"}),
            (Names{"deb.debian.org", "ftp.fr.debian.org", "security.debian.org"}));

  // A source removed later stays protected until the next reading, then no longer.
  std::filesystem::remove(apt() / "sources.list");
  EXPECT_TRUE(is_protected_host("ftp.fr.debian.org"));
  refresh_package_sources();
  EXPECT_FALSE(is_protected_host("ftp.fr.debian.org"));
  EXPECT_EQ(normalize_host("ftp.fr.debian.org"), "ftp.fr.debian.org");
}

}  // namespace
}  // namespace tallowen::blocking
