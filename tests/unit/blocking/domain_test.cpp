#include <gtest/gtest.h>

#include "blocking/domain.hpp"
#include "blocking/expand.hpp"
#include "platform/ascii.hpp"
#include "tallowen/config.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tallowen::blocking {
namespace {

using Sites = std::vector<std::string>;

struct HostCase {
  std::string site;
  std::optional<std::string> host;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << '"' << c.site << '"'; }

class NormalizeHostTest : public testing::TestWithParam<HostCase> {};

TEST_P(NormalizeHostTest, YieldsTheBareHostName) {
  EXPECT_EQ(normalize_host(GetParam().site), GetParam().host);
}

const std::string kWebDomain = tallowen::config::kWebDomain;

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeHostTest,
    testing::Values(
        // Nothing usable.
        HostCase{"", std::nullopt}, HostCase{"   \t\n", std::nullopt}, HostCase{"\u00a0\u3000\u2028", std::nullopt},
        HostCase{"https://", std::nullopt}, HostCase{"http://", std::nullopt}, HostCase{"www.", std::nullopt},
        HostCase{"?q=example.com", std::nullopt}, HostCase{"/example.com", std::nullopt},
        // Scheme, credentials, port, path, query and fragment go; case folds.
        HostCase{"https://www.YouTube.com/watch?v=1", "youtube.com"},
        HostCase{"HTTPS://User:Pw@WWW.Example.COM:8080/a/b?q=1#frag", "example.com"},
        HostCase{"http://example.com", "example.com"}, HostCase{"reddit.com", "reddit.com"},
        HostCase{"mail.google.com", "mail.google.com"}, HostCase{"example.com:443", "example.com"},
        HostCase{"example.com:", "example.com"}, HostCase{"example.com#top", "example.com"},
        HostCase{"example.com?x=/y", "example.com"},
        // Only one scheme is removed; another one behind it spoils the name.
        HostCase{"https://https://example.com", std::nullopt}, HostCase{"https://http://example.com", std::nullopt},
        HostCase{"ftp://example.com", std::nullopt},
        // The cut at "/" happens before the "@" step, and the last "@" wins.
        HostCase{"example.com/path@evil.com", "example.com"}, HostCase{"a@b@example.com", "example.com"},
        HostCase{"user:p@ss@example.com", "example.com"}, HostCase{"example.com@x", std::nullopt},
        // Trailing dots go; a name without a dot is no host.
        HostCase{"example.com.", "example.com"}, HostCase{"example.com...", "example.com"},
        HostCase{"intranet", std::nullopt}, HostCase{"example", std::nullopt},
        // "www." is removed once.
        HostCase{"www.example.com", "example.com"}, HostCase{"WWW.Example.com", "example.com"},
        HostCase{"www.www.example.com", "www.example.com"}, HostCase{"www.com", std::nullopt},
        HostCase{"wwwexample.com", "wwwexample.com"},
        // Unicode white space at the ends is trimmed; other characters are not.
        HostCase{"\t example.com \u2028", "example.com"}, HostCase{"\u00a0https://example.com\u3000", "example.com"},
        HostCase{"\u0085example.com\u205f", "example.com"}, HostCase{"\u200bexample.com", std::nullopt},
        HostCase{"exa mple.com", std::nullopt}, HostCase{"ex\u00e4mple.com", std::nullopt},
        HostCase{"exa_mple.com", std::nullopt}, HostCase{"-example.com", std::nullopt},
        HostCase{"ex-ample.com", "ex-ample.com"}, HostCase{"192.168.0.1", "192.168.0.1"},
        HostCase{"[::1]:80", std::nullopt}, HostCase{"example..com", std::nullopt},
        // Never-blocked names yield nothing; their unprotected neighbours still do.
        HostCase{"microsoft.com", std::nullopt}, HostCase{"https://www.microsoft.com/en-us", std::nullopt},
        HostCase{"update.microsoft.com", std::nullopt}, HostCase{"login.live.com", std::nullopt},
        HostCase{"localhost", std::nullopt}, HostCase{"app.localhost", std::nullopt},
        HostCase{kWebDomain, std::nullopt}, HostCase{"https://www." + kWebDomain + "/pricing", std::nullopt},
        HostCase{"live.com", "live.com"}, HostCase{"outlook.live.com", "outlook.live.com"},
        HostCase{"notmicrosoft.com", "notmicrosoft.com"}));

struct ValidityCase {
  std::string text;
  bool valid;
};

void PrintTo(const ValidityCase& c, std::ostream* os) { *os << '"' << c.text << "\" (" << c.text.size() << " bytes)"; }

class IsValidHostTest : public testing::TestWithParam<ValidityCase> {};

TEST_P(IsValidHostTest, FollowsTheHostNameRules) {
  EXPECT_EQ(is_valid_host(GetParam().text), GetParam().valid);
}

std::string name_of_length(std::size_t length) {
  // Labels of 63 characters, then what is left; the joining dots count towards the length.
  std::string name;
  while (name.size() + 64 < length) name += std::string(63, 'a') + ".";
  name += std::string(length - name.size(), 'b');
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsValidHostTest,
    testing::Values(ValidityCase{"a.b", true}, ValidityCase{"", false}, ValidityCase{"example", false},
                    ValidityCase{name_of_length(253), true}, ValidityCase{name_of_length(254), false},
                    ValidityCase{std::string(63, 'x') + ".com", true}, ValidityCase{std::string(64, 'x') + ".com", false},
                    ValidityCase{"a-b.com", true}, ValidityCase{"-ab.com", false}, ValidityCase{"ab-.com", false},
                    ValidityCase{"ab.-com", false}, ValidityCase{"ab.com-", false}, ValidityCase{"Example.com", false},
                    ValidityCase{"exa_mple.com", false}, ValidityCase{"ex\u00e4mple.com", false},
                    ValidityCase{".example.com", false}, ValidityCase{"example.com.", false},
                    ValidityCase{"example..com", false}, ValidityCase{"example.com:80", false},
                    ValidityCase{"ex ample.com", false}, ValidityCase{"123.45", true}, ValidityCase{"x.y.z.w", true}));

TEST(IsValidHost, BoundaryLengthsAreExact) {
  ASSERT_EQ(name_of_length(253).size(), 253u);
  ASSERT_EQ(name_of_length(254).size(), 254u);
  static_assert(is_valid_host("a.b"));
}

struct StripCase {
  std::string site;
  std::optional<std::string> cleaned;
};

void PrintTo(const StripCase& c, std::ostream* os) { *os << '"' << c.site << '"'; }

class StripSchemeTest : public testing::TestWithParam<StripCase> {};

TEST_P(StripSchemeTest, RemovesOnlyLowerCaseSchemes) {
  EXPECT_EQ(strip_scheme(GetParam().site), GetParam().cleaned);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripSchemeTest,
    testing::Values(StripCase{"", std::nullopt}, StripCase{" \u3000 ", std::nullopt},
                    StripCase{"https://", std::nullopt}, StripCase{"https://https://http://", std::nullopt},
                    StripCase{"https://https://https://Example.com", "example.com"},
                    StripCase{"  https://http://http://x.com", "x.com"},
                    // All "https://" go first, then all "http://"; a later "https://" stays.
                    StripCase{"http://https://x.com", "https://x.com"},
                    // The test is case-sensitive and runs before lower-casing.
                    StripCase{"HTTPS://Example.com", "https://example.com"},
                    StripCase{"Http://Example.com", "http://example.com"},
                    // Nothing else is removed.
                    StripCase{"https://Example.com:8080/Path?Q=1", "example.com:8080/path?q=1"},
                    StripCase{"www.Example.com", "www.example.com"},
                    StripCase{"\u00a0https://a.com\u2029", "a.com"}));

TEST(NormalizeSites, KeepsFirstOccurrenceInInputOrder) {
  const Sites sites = {"zeta.com",  "HTTPS://Beta.com",  "beta.com/path", "BETA.COM", "",
                       "microsoft.com", "not a site", "zeta.com.", "alpha.com"};
  EXPECT_EQ(normalize_sites(sites), (Sites{"zeta.com", "beta.com", "alpha.com"}));
}

TEST(NormalizeSites, EmptyAndUnusableListsGiveNothing) {
  EXPECT_TRUE(normalize_sites(Sites{}).empty());
  EXPECT_TRUE(normalize_sites(Sites{"", "localhost", "https://", "login.live.com"}).empty());
}

struct TrimCase {
  std::string text;
  std::string trimmed;
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class TrimWhiteSpaceTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimWhiteSpaceTest, RemovesUnicodeWhiteSpaceAtTheEndsOnly) {
  EXPECT_EQ(trim_white_space(GetParam().text), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimWhiteSpaceTest,
    testing::Values(TrimCase{"", ""}, TrimCase{" \t\r\n\v\f", ""}, TrimCase{"\u00a0\u1680\u2000\u200a\u202f", ""},
                    TrimCase{" a b ", "a b"}, TrimCase{"\u3000a\u00a0b\u3000", "a\u00a0b"},
                    TrimCase{"\u0085a\u2028", "a"},
                    // Not white space: zero-width space, byte order mark, invalid or cut UTF-8.
                    TrimCase{"\u200ba\ufeff", "\u200ba\ufeff"}, TrimCase{"\xff a \xff", "\xff a \xff"},
                    TrimCase{" a\xe3\x80", "a\xe3\x80"}, TrimCase{"\x80\x80 ", "\x80\x80"}));

TEST(AsciiLower, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(platform::ascii_lower("AbZ-09.\xc3\x84\xff"), "abz-09.\xc3\x84\xff");
}

}  // namespace
}  // namespace tallowen::blocking
