/*
 * Checks how site names are cleaned, matched against protected hosts and turned into wildcard
 * roots or lists of host names to block. The tests start with the fixed tables and the matching
 * helpers, then go on to wildcard_roots, expand_hosts and protected_hosts_under, whose results
 * depend on those rules. Larger sets of inputs sit in parameterised case tables, while single
 * tests pin edge cases next to the rule they belong to. Lists are compared as vectors, so a wrong
 * order or a duplicate fails just as a missing name does.
 */
#include <gtest/gtest.h>

#include "blocking/domain.hpp"
#include "blocking/expand.hpp"
#include "platform/ascii.hpp"
#include "tallowen/config.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace tallowen::blocking {
namespace {

using Names = std::vector<std::string>;

// As a std::string it can be joined to a literal with +, so "x" + kSiteDomain builds a name that
// ends in the domain without a dot boundary.
const std::string kSiteDomain = tallowen::config::kWebDomain;

// The name, its "www." form and its six front doors, in ascending byte order.
Names front_doors_and_www(const std::string& name) {
  Names names = {name, "www." + name, "m." + name, "mobile." + name, "app." + name, "web." + name, "old." + name,
                 "new." + name};
  // The place of the bare name depends on its own letters, so the order cannot be fixed in the
  // list above: "example.com" comes second, after "app.", while "nas.local" comes fourth, after
  // "mobile.".
  std::ranges::sort(names);
  return names;
}

// --- The never-block table -------------------------------------------------------------------------------

TEST(NeverBlockHosts, TableHasTheDocumentedShape) {
  // A fatal check, because the rows below are read by fixed index and a shorter table would be
  // read past its end.
  ASSERT_EQ(NEVER_BLOCK_HOSTS.size(), 14u);
  EXPECT_EQ(NEVER_BLOCK_HOSTS[0], "." + kSiteDomain);
  EXPECT_EQ(NEVER_BLOCK_HOSTS[1], ".localhost");
  // Debian's package hosts stand where the Windows update domain stood.
  EXPECT_EQ(NEVER_BLOCK_HOSTS[3], "deb.debian.org");
  EXPECT_EQ(NEVER_BLOCK_HOSTS[4], "security.debian.org");
  // Rows without a leading dot protect that one host and not its subdomains. Moving or inserting a
  // table entry means updating these numbers and the row indexes used further down.
  const std::vector<std::size_t> exact_rows = {3, 4, 5, 6, 7, 8};
  for (std::size_t row = 0; row < NEVER_BLOCK_HOSTS.size(); ++row) {
    const std::string_view entry = NEVER_BLOCK_HOSTS[row];
    const bool exact = std::ranges::find(exact_rows, row) != exact_rows.end();
    SCOPED_TRACE(std::string(entry));
    EXPECT_EQ(entry.starts_with('.'), !exact);
    // Lookup does not fold case, as the "Microsoft.com" case below shows, so an entry with a
    // capital letter would never match a lower-case host.
    EXPECT_EQ(platform::ascii_lower(entry), entry);
    // Every entry except localhost (a single label) names a valid host or domain.
    if (row == 1) continue;
    EXPECT_TRUE(blocking::is_valid_host(exact ? entry : entry.substr(1)));
  }
  // The sign-in API host lies under the sign-in host; error reporting, sign-in and account management share
  // a parent domain that is not itself protected.
  EXPECT_TRUE(NEVER_BLOCK_HOSTS[7].ends_with("." + std::string(NEVER_BLOCK_HOSTS[6])));
  // Drops the first label: "login.live.com" gives "live.com". For a name without a dot, npos + 1
  // wraps to 0 and the whole name comes back.
  const auto parent = [](std::string_view host) { return host.substr(host.find('.') + 1); };
  EXPECT_EQ(parent(NEVER_BLOCK_HOSTS[5]), parent(NEVER_BLOCK_HOSTS[6]));
  EXPECT_EQ(parent(NEVER_BLOCK_HOSTS[8]), parent(NEVER_BLOCK_HOSTS[6]));
  EXPECT_FALSE(is_protected_host(parent(NEVER_BLOCK_HOSTS[6])));
  // So do Debian's two hosts: debian.org itself may be blocked.
  EXPECT_EQ(parent(NEVER_BLOCK_HOSTS[3]), parent(NEVER_BLOCK_HOSTS[4]));
  EXPECT_FALSE(is_protected_host(parent(NEVER_BLOCK_HOSTS[3])));
}

TEST(NeverBlockHosts, OtherTablesHaveTheirDocumentedSizes) {
  EXPECT_EQ(SECOND_LEVEL_SUFFIXES.size(), 54u);
  // Array equality also fixes the order of the prefixes. That order differs from the one in
  // expanded host lists, which are sorted by byte.
  EXPECT_EQ(FRONT_DOORS, (std::array<std::string_view, 6>{"m", "mobile", "app", "web", "old", "new"}));
  EXPECT_EQ(SPECIAL_USE_LABELS.size(), 14u);
}

struct ProtectedCase {
  std::string host;
  bool is_protected;
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay beside the
// type. The quotes keep the empty host visible in failure messages.
void PrintTo(const ProtectedCase& c, std::ostream* os) { *os << '"' << c.host << '"'; }

class IsProtectedHostTest : public testing::TestWithParam<ProtectedCase> {};

TEST_P(IsProtectedHostTest, MatchesDomainsWithSubdomainsAndExactHostsOnly) {
  EXPECT_EQ(is_protected_host(GetParam().host), GetParam().is_protected);
  // A host is blockable when it is valid and not protected. The expected value calls is_valid_host
  // itself, so the table needs no second flag for unprotected but malformed hosts such as "".
  EXPECT_EQ(is_blockable(GetParam().host), !GetParam().is_protected && blocking::is_valid_host(GetParam().host));
}

// Near misses stand beside the matches. "notmicrosoft.com" lacks the dot boundary, and
// "mirror.deb.debian.org" lies under an exact entry, which does not cover subdomains.
// "api.login.live.com" is protected by its own row, not by "login.live.com", as
// "other.login.live.com" shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsProtectedHostTest,
    testing::Values(ProtectedCase{kSiteDomain, true}, ProtectedCase{"www." + kSiteDomain, true},
                    ProtectedCase{"x" + kSiteDomain, false}, ProtectedCase{"localhost", true},
                    ProtectedCase{"app.localhost", true}, ProtectedCase{"microsoft.com", true},
                    ProtectedCase{"update.microsoft.com", true}, ProtectedCase{"notmicrosoft.com", false},
                    ProtectedCase{"deb.debian.org", true}, ProtectedCase{"security.debian.org", true},
                    ProtectedCase{"www.debian.org", false}, ProtectedCase{"mirror.deb.debian.org", false},
                    ProtectedCase{"download.windowsupdate.com", false}, ProtectedCase{"watson.live.com", true},
                    ProtectedCase{"login.live.com", true}, ProtectedCase{"api.login.live.com", true},
                    ProtectedCase{"account.live.com", true}, ProtectedCase{"other.login.live.com", false},
                    ProtectedCase{"x.account.live.com", false}, ProtectedCase{"live.com", false},
                    ProtectedCase{"outlook.live.com", false}, ProtectedCase{"fonts.googleapis.com", true},
                    ProtectedCase{"gstatic.com", true}, ProtectedCase{"login.microsoftonline.com", true},
                    ProtectedCase{"wns.windows.com", true}, ProtectedCase{"portal.azure.com", true},
                    ProtectedCase{"google.com", false}, ProtectedCase{"youtube.com", false},
                    ProtectedCase{"Microsoft.com", false}, ProtectedCase{"", false}));

// --- Matching ----------------------------------------------------------------------------------------------

TEST(MatchesDomainList, DomainEntriesCoverTheDomainAndItsSubdomains) {
  const Names entries = {".x.com", "a.b.org"};
  EXPECT_TRUE(matches_domain_list("x.com", entries));
  EXPECT_TRUE(matches_domain_list("a.x.com", entries));
  EXPECT_TRUE(matches_domain_list("a.b.x.com", entries));
  EXPECT_FALSE(matches_domain_list("ax.com", entries));
  // The host equals the entry's text but has an empty first label. A bare ends_with test would
  // wrongly accept it.
  EXPECT_FALSE(matches_domain_list(".x.com", entries));
  EXPECT_FALSE(matches_domain_list("com", entries));
  EXPECT_TRUE(matches_domain_list("a.b.org", entries));
  EXPECT_FALSE(matches_domain_list("c.a.b.org", entries));
  EXPECT_FALSE(matches_domain_list("b.org", entries));
  EXPECT_FALSE(matches_domain_list("x.com", Names{}));
}

TEST(UnderAnyRoot, NeedsEqualityOrADotBoundary) {
  // Roots carry no leading dot and cover their subdomains as well, unlike the dotless entries of
  // matches_domain_list, which match one host.
  const Names roots = {"x.y", "example.com"};
  EXPECT_TRUE(under_any_root("x.y", roots));
  EXPECT_TRUE(under_any_root("a.x.y", roots));
  EXPECT_TRUE(under_any_root("b.a.example.com", roots));
  EXPECT_FALSE(under_any_root("xx.y", roots));
  EXPECT_FALSE(under_any_root("y", roots));
  // The root has to end the host; here it only begins it.
  EXPECT_FALSE(under_any_root("example.com.au", roots));
  EXPECT_FALSE(under_any_root("x.y", Names{}));
  // A root is compared as written: one beginning with "." never matches.
  EXPECT_FALSE(under_any_root("a.x.y", Names{".x.y"}));
  EXPECT_FALSE(under_any_root("x.y", Names{".x.y"}));
}

// --- Site roots and suffixes -------------------------------------------------------------------------------

TEST(SiteRoot, CleansWithoutShortening) {
  // Outer white space, including the ideographic space U+3000, has to go before the trailing dots,
  // since the dots are not at the end of the text until then.
  EXPECT_EQ(site_root("  HTTPS://Mail.Example.com.. \u3000"), "mail.example.com");
  EXPECT_EQ(site_root("http://x.com"), "x.com");
  // One scheme is removed per call, so the inner one stays in the result.
  EXPECT_EQ(site_root("https://https://x.com"), "https://x.com");
  EXPECT_EQ(site_root("https://http://x.com"), "http://x.com");
  // A path is kept rather than cut off, which lets wildcard_roots and expand_hosts drop such a
  // site as invalid instead of blocking the whole host.
  EXPECT_EQ(site_root("www.X.com/path"), "www.x.com/path");
  EXPECT_EQ(site_root("..."), "");
  EXPECT_EQ(site_root(""), "");
}

TEST(IsSecondLevelSuffix, TwoLabelsWithAKnownFirstAndTwoCharacterLast) {
  // The rule goes by shape: a listed first label and a last label of two characters. "name.zz"
  // therefore passes without "zz" having to be a real country code.
  for (const char* name : {"co.uk", "com.au", "com.de", "org.fr", "info.ab", "name.zz", "ne.jp", "ac.uk"}) {
    EXPECT_TRUE(is_second_level_suffix(name)) << name;
  }
  // These fail on the number of labels ("a.co.uk"), the length of the last label ("co.ukk",
  // "co.u"), an unlisted first label ("xx.uk", "uk.co") or an empty label ("com.", ".uk").
  for (const char* name : {"com.com", "co.ukk", "co.u", "a.co.uk", "xx.uk", "com", "", "example.com", "uk.co",
                           "com.", ".uk"}) {
    EXPECT_FALSE(is_second_level_suffix(name)) << name;
  }
}

// --- Wildcard roots ----------------------------------------------------------------------------------------

struct RootsCase {
  // Only printed with a failure, never compared. It may hold spaces because the test names use the
  // case index instead.
  std::string label;
  Names sites;
  Names roots;
};

void PrintTo(const RootsCase& c, std::ostream* os) { *os << c.label; }

class WildcardRootsTest : public testing::TestWithParam<RootsCase> {};

TEST_P(WildcardRootsTest, KeepsOnlyTopmostPublicRoots) {
  EXPECT_EQ(wildcard_roots(GetParam().sites), GetParam().roots);
}

// Unusable roots must go before subdomains are folded. In "registrable under a suffix", folding
// first would absorb "bbc.co.uk" into "co.uk", and dropping "co.uk" afterwards would leave
// nothing. "live.com" stays a root although protected hosts lie below it; protected_hosts_under
// lists those.
INSTANTIATE_TEST_SUITE_P(
    Cases, WildcardRootsTest,
    testing::Values(
        RootsCase{"empty", {}, {}}, RootsCase{"single", {"example.com"}, {"example.com"}},
        RootsCase{"subdomain folds into parent", {"m.x.com", "x.com"}, {"x.com"}},
        RootsCase{"subdomain alone stays", {"mail.google.com"}, {"mail.google.com"}},
        RootsCase{"sorted and merged", {"b.com", "a.com", "B.com", "https://a.com."}, {"a.com", "b.com"}},
        RootsCase{"special-use last labels", {"nas.local", "router.lan", "svc.internal", "a.test", "x.localhost"}, {}},
        RootsCase{"second-level suffixes", {"co.uk", "com.de", "org.au"}, {}},
        RootsCase{"registrable under a suffix", {"bbc.co.uk", "co.uk", "news.bbc.co.uk"}, {"bbc.co.uk"}},
        RootsCase{"protected", {"microsoft.com", "update.microsoft.com", "login.live.com", kSiteDomain}, {}},
        RootsCase{"parent of exact protected hosts", {"live.com", "outlook.live.com"}, {"live.com"}},
        RootsCase{"invalid sites dropped", {"", "example", "x.com/path", "ex_ample.com", "www."}, {}},
        RootsCase{"www is not stripped", {"www.x.com"}, {"www.x.com"}},
        RootsCase{"no dot boundary", {"ax.com", "x.com"}, {"ax.com", "x.com"}}));

// --- Host expansion ----------------------------------------------------------------------------------------

struct ExpandCase {
  std::string label;
  Names sites;
  Names carried;
  Names hosts;
};

void PrintTo(const ExpandCase& c, std::ostream* os) { *os << c.label; }

class ExpandHostsTest : public testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandHostsTest, YieldsTheSortedHostNames) {
  const ExpandedHosts expanded = expand_hosts(GetParam().sites, GetParam().carried);
  EXPECT_EQ(expanded.hosts, GetParam().hosts);
  // Holds for the protected, malformed and over-long cases too, so names dropped for those reasons
  // are not reported in left_out.
  EXPECT_TRUE(expanded.left_out.empty());
}

const std::string kLongName = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd');  // 253 bytes: its "www." form is too long

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandHostsTest,
    testing::Values(
        ExpandCase{"registrable name gets www and six front doors", {"example.com"}, {},
                   front_doors_and_www("example.com")},
        ExpandCase{"carried root: name and www only", {"example.com"}, {"example.com"},
                   {"example.com", "www.example.com"}},
        ExpandCase{"under a carried root", {"mail.example.com"}, {"example.com"},
                   {"mail.example.com", "www.mail.example.com"}},
        ExpandCase{"carried roots elsewhere change nothing", {"example.com"}, {"other.com", "ample.com"},
                   front_doors_and_www("example.com")},
        ExpandCase{"three labels: name and www", {"mail.google.com"}, {}, {"mail.google.com", "www.mail.google.com"}},
        ExpandCase{"registrable under a listed suffix", {"bbc.co.uk"}, {}, front_doors_and_www("bbc.co.uk")},
        ExpandCase{"listed suffix itself", {"co.uk"}, {}, {"co.uk", "www.co.uk"}},
        ExpandCase{"suffix-shaped name", {"com.de"}, {}, {"com.de", "www.com.de"}},
        ExpandCase{"www name: no second www", {"www.example.com"}, {}, {"www.example.com"}},
        ExpandCase{"www name with listed suffix gets front doors",
                   {"www.co.uk"},
                   {},
                   {"app.www.co.uk", "m.www.co.uk", "mobile.www.co.uk", "new.www.co.uk", "old.www.co.uk",
                    "web.www.co.uk", "www.co.uk"}},
        ExpandCase{"www name with four labels", {"www.bbc.co.uk"}, {}, {"www.bbc.co.uk"}},
        ExpandCase{"special-use name still listed", {"nas.local"}, {}, front_doors_and_www("nas.local")},
        ExpandCase{"protected sites give nothing", {"microsoft.com", "login.live.com", kSiteDomain}, {}, {}},
        ExpandCase{"scheme and trailing dot cleaned", {"  HTTPS://Example.com.  "}, {}, front_doors_and_www("example.com")},
        ExpandCase{"unclean sites dropped", {"example.com/path", "exa mple.com", "example"}, {}, {}},
        ExpandCase{"too long after a prefix", {kLongName}, {}, {kLongName}},
        ExpandCase{"overlapping sites merged",
                   {"m.example.com", "example.com"},
                   {},
                   {"app.example.com", "example.com", "m.example.com", "mobile.example.com", "new.example.com",
                    "old.example.com", "web.example.com", "www.example.com", "www.m.example.com"}}));

TEST(ExpandHosts, RegistrableNameGivesExactlyEightNamesInByteOrder) {
  // Written out in full, so a mistake shared by front_doors_and_www and expand_hosts would still
  // show. "m." precedes "mobile." because a dot sorts before letters.
  EXPECT_EQ(expand_hosts(Names{"example.com"}, Names{}).hosts,
            (Names{"app.example.com", "example.com", "m.example.com", "mobile.example.com", "new.example.com",
                   "old.example.com", "web.example.com", "www.example.com"}));
}

TEST(ExpandHosts, ParentOfProtectedHostsExpandsWithoutTouchingThem) {
  const ExpandedHosts expanded = expand_hosts(Names{"live.com"}, Names{});
  EXPECT_EQ(expanded.hosts, front_doors_and_www("live.com"));
  // Fails if a front door is ever added whose name under "live.com" is itself protected, such as
  // "login" or "account".
  for (const std::string& host : expanded.hosts) EXPECT_FALSE(is_protected_host(host)) << host;
}

// --- Exemptions under roots --------------------------------------------------------------------------------

TEST(ProtectedHostsUnder, ReturnsEntriesAsWrittenUnderAnyRoot) {
  EXPECT_EQ(protected_hosts_under(Names{"microsoft.com"}), Names{".microsoft.com"});
  EXPECT_EQ(protected_hosts_under(Names{kSiteDomain}), Names{"." + kSiteDomain});
  EXPECT_EQ(protected_hosts_under(Names{"live.com"}),
            (Names{"account.live.com", "api.login.live.com", "login.live.com", "watson.live.com"}));
  // "login.live.com" and "api.login.live.com" lie under both roots but are returned once.
  EXPECT_EQ(protected_hosts_under(Names{"live.com", "login.live.com"}),
            (Names{"account.live.com", "api.login.live.com", "login.live.com", "watson.live.com"}));
  EXPECT_EQ(protected_hosts_under(Names{"login.live.com"}), (Names{"api.login.live.com", "login.live.com"}));
  // The result is sorted and does not follow the order of the roots. Domain entries keep their
  // leading dot.
  EXPECT_EQ(protected_hosts_under(Names{"windows.com", "gstatic.com", "microsoft.com", "googleapis.com"}),
            (Names{".googleapis.com", ".gstatic.com", ".microsoft.com", ".windows.com"}));
  EXPECT_TRUE(protected_hosts_under(Names{"example.org"}).empty());
  // Empty although the root itself is protected: the entry ".microsoft.com" lies above this root,
  // not under it. Callers cannot read an empty result as "nothing protected here".
  EXPECT_TRUE(protected_hosts_under(Names{"update.microsoft.com"}).empty());
  EXPECT_TRUE(protected_hosts_under(Names{"crosoft.com"}).empty());
  EXPECT_TRUE(protected_hosts_under(Names{}).empty());
}

}  // namespace
}  // namespace tallowen::blocking
