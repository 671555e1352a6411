// Which resolver stands for the machine: the C library, whatever the system root; the emulated DNS Client only
// where a test in a temporary system root asks for it by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_lookup.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace tallowen::platform {
namespace {

bool resolves_to(std::string_view name, const std::string& address) {
  const HostLookup lookup = machine_resolver().lookup(name);
  return lookup.status == HostLookupStatus::resolved &&
         std::find(lookup.addresses.begin(), lookup.addresses.end(), address) != lookup.addresses.end();
}

bool resolves_to_loopback(std::string_view name) { return resolves_to(name, "127.0.0.1") || resolves_to(name, "::1"); }

TEST(MachineResolver, TheEmulatedClientStandsInOnlyWhereATestRootAsksForIt) {
  tallowen::test::TempDir root;
  // The test root's own hosts file, which only the emulated client reads: no localhost line in it.
  tallowen::test::write_file(root.path() / "etc" / "hosts", "192.0.2.77 only-in-the-test-root.test\n");
  tallowen::test::ScopedEnvironment environment;
  environment.set("TALLOWEN_SYSROOT", root.path().string());
  environment.set("TALLOWEN_MACHINE_RESOLVER", std::nullopt);

  // The C library reads the machine's own hosts file.
  EXPECT_TRUE(resolves_to_loopback("localhost"));
  EXPECT_FALSE(resolves_to("only-in-the-test-root.test", "192.0.2.77"));

  environment.set("TALLOWEN_MACHINE_RESOLVER", "emulated");
  EXPECT_TRUE(resolves_to("only-in-the-test-root.test", "192.0.2.77"));
  EXPECT_FALSE(resolves_to_loopback("localhost"));

  environment.set("TALLOWEN_MACHINE_RESOLVER", "glibc");  // any other value means nothing
  EXPECT_TRUE(resolves_to_loopback("localhost"));

  // On the machine's own root the variable is never read.
  environment.set("TALLOWEN_SYSROOT", std::nullopt);
  environment.set("TALLOWEN_MACHINE_RESOLVER", "emulated");
  EXPECT_TRUE(resolves_to_loopback("localhost"));
}

}  // namespace
}  // namespace tallowen::platform
