// The HTTP client loads libcurl (and the TLS libraries beneath it) with the first client, not with the program:
// checked in a fresh process of this test program, where nothing made a client before.
#include <gtest/gtest.h>

#include <string>

#include "platform/child.hpp"
#include "platform/http.hpp"
#include "platform/process_table.hpp"
#include "support/test_env.hpp"

namespace tallowen::platform {
namespace {

bool libcurl_loaded() { return tallowen::test::read_file("/proc/self/maps").contains("/libcurl"); }

TEST(HttpClientLoading, LibcurlLoadsWithTheFirstClient) {
  auto program = current_executable_path();
  ASSERT_TRUE(program) << program.error();
  ChildRequest request;
  request.argv = {program->string(), "--gtest_also_run_disabled_tests",
                  "--gtest_filter=HttpClientLoadingChild.DISABLED_InAFreshProcess"};
  auto child = run_child(request);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->stdout_bytes << child->stderr_bytes;
  EXPECT_TRUE(child->stdout_bytes.contains("[  PASSED  ] 1 test")) << child->stdout_bytes;
}

// Run by the test above in a process of its own.
TEST(HttpClientLoadingChild, DISABLED_InAFreshProcess) {
  EXPECT_FALSE(libcurl_loaded());
  auto client = make_http_client({});
  ASSERT_TRUE(client) << client.error();
  EXPECT_TRUE(libcurl_loaded());
  // A request the client refuses before sending (plain http to a public address) needs libcurl's URL parser.
  HttpRequest request;
  request.url = "http://example.org/";
  auto refused = (*client)->send(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "builder error for url (http://example.org/): plain http is refused except to a loopback address");
}

}  // namespace
}  // namespace tallowen::platform
