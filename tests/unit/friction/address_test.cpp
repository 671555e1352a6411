#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "blocking/expand.hpp"
#include "friction/address.hpp"
#include "platform/url.hpp"

namespace tallowen::friction {
namespace {

FrictionPolicy site_policy(std::vector<std::string> sites) {
  FrictionPolicy policy;
  policy.roots = blocking::wildcard_roots(sites);
  policy.never_block = blocking::protected_hosts_under(policy.roots);
  policy.expanded_hosts = blocking::expand_hosts(sites, policy.roots).hosts;
  policy.generation = 1;
  return policy;
}

TEST(Url, SerialisesAddressesTheWayBrowsersDo) {
  struct Case {
    std::string input;
    std::string href;
  };
  const Case cases[] = {
      {"HTTP://Example.COM:80/a/../b?x y#f g", "http://example.com/b?x%20y#f%20g"},
      {"https://example.com", "https://example.com/"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:8443/", "https://example.com:8443/"},
      {"https://b\xC3\xBC" "cher.de/", "https://xn--bcher-kva.de/"},
      {"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https://example.com/./a/%2e%2E/b/", "https://example.com/b/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"file:///opt/tallowen/resources/blocked.html#site=example.com",
       "file:///opt/tallowen/resources/blocked.html#site=example.com"},
      {"file:///C:/Program Files/Tallowen/blocked.html", "file:///C:/Program%20Files/Tallowen/blocked.html"},
      {"file://localhost/etc/hosts", "file:///etc/hosts"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
  };
  for (const Case& c : cases) {
    const auto url = tallowen::platform::parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

TEST(Url, RefusesWhatIsNoAddress) {
  for (const std::string input : {"example.com", "https://", "https://exa mple.com/", "https://example.com:99999/",
                                  "https://example.com:8o/", "https://[::1/", "https://256.256.256.256/", ":x"}) {
    EXPECT_FALSE(tallowen::platform::parse_url(input).has_value()) << input;
  }
}

TEST(Url, FileUrlOfAPathEscapesWhatAPathNeeds) {
  EXPECT_EQ(tallowen::platform::file_url_from_path("/opt/a b/#1%/blocked.html").value(),
            "file:///opt/a%20b/%231%25/blocked.html");
  EXPECT_FALSE(tallowen::platform::file_url_from_path("relative/blocked.html").has_value());
}

TEST(ParseBarUrl, ReadsWhatTheBarShows) {
  struct Case {
    std::string text;
    std::optional<std::string> href;  // none: not a web address
    bool had_scheme = false;
  };
  const Case cases[] = {
      {"example.com/path", "https://example.com/path", false},
      {"  Example.COM  ", "https://example.com/", false},
      {"http://example.com/", "http://example.com/", true},
      {"https://user@example.com/", "https://user@example.com/", true},
      {"user@example.com", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"intranet:8080", std::nullopt},
      {"localhost", std::nullopt},
      {"192.168.1.1", std::nullopt},
      {"http://[::1]/", std::nullopt},
      {"exam\tple.com", std::nullopt},
      {"how to focus better", std::nullopt},
      {"example.com\xC2\x85/x", std::nullopt},  // a C1 control
      {"", std::nullopt},
      {"example.com./a", "https://example.com./a", false},
  };
  for (const Case& c : cases) {
    const std::optional<BarUrl> parsed = parse_bar_url(c.text);
    ASSERT_EQ(parsed.has_value(), c.href.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->url.href(), *c.href) << c.text;
    EXPECT_EQ(parsed->had_scheme, c.had_scheme) << c.text;
  }
}

TEST(BlockedHostOf, MatchesRootsExactHostsAndNeverProtectedNames) {
  const FrictionPolicy policy = site_policy({"youtube.com", "example-blocked.test"});
  struct Case {
    std::string text;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"youtube.com", "youtube.com"},
      {"https://m.youtube.com/watch?v=1", "m.youtube.com"},
      {"WWW.YOUTUBE.COM.", "www.youtube.com"},
      {"notyoutube.com", std::nullopt},
      {"example-blocked.test", "example-blocked.test"},
      {"www.example-blocked.test/x", "www.example-blocked.test"},
      {"sub.example-blocked.test", std::nullopt},  // not a root: only the listed names
      {"youtube com", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(blocked_host_of(c.text, policy), c.host) << c.text;

  // A protected name stays reachable even when the user lists it.
  const FrictionPolicy own = site_policy({std::string(tallowen::config::kWebDomain)});
  EXPECT_EQ(blocked_host_of(tallowen::config::kWebDomain, own), std::nullopt);
}

TEST(BlockPageUrl, LocalPageCarriesTheHostRemotePageNever) {
  EXPECT_EQ(block_page_url("file:///opt/tallowen/resources/blocked.html", "example.com"),
            "file:///opt/tallowen/resources/blocked.html#site=example.com");
  const std::string remote = block_page_url(std::nullopt, "example.com");
  EXPECT_EQ(remote, "https://" + std::string(tallowen::config::kWebDomain) + "/blocked");
  EXPECT_EQ(block_page_url(std::nullopt, "other.com"), remote);
}

}  // namespace
}  // namespace tallowen::friction
