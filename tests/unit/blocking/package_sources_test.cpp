// The hosts APT's sources name, in both of their file forms.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "blocking/package_sources.hpp"

namespace tallowen::blocking {
namespace {

using Names = std::vector<std::string>;

TEST(PackageSources, TheHostOfAUri) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://deb.debian.org/debian", "deb.debian.org"},
      {"https://Mirror.Example.ORG:8443/debian/", "mirror.example.org"},
      {"http://user:secret@apt.example.net/", "apt.example.net"},
      {"ftp://ftp.fr.debian.org./debian", "ftp.fr.debian.org"},
      {"mirror+http://mirrors.example.com/list.txt", "mirrors.example.com"},
      {"tor+http://vwakviie2ienjx6t.onion/debian", "vwakviie2ienjx6t.onion"},
      {"http://mirror.example.com", "mirror.example.com"},
      {"file:/srv/repository", std::nullopt},
      {"cdrom:[Debian GNU/Linux 12]/", std::nullopt},
      {"mirror+file:/etc/apt/mirrors.txt", std::nullopt},
      {"http://[2001:db8::1]/debian", std::nullopt},
      {"http:///debian", std::nullopt},
  };
  for (const auto& [uri, host] : cases) EXPECT_EQ(source_uri_host(uri), host) << uri;
}

TEST(PackageSources, OneLineEntriesWithAndWithoutOptions) {
  const std::string text =
      "# the main archive\n"
      "deb http://deb.debian.org/debian bookworm main\n"
      "deb-src http://deb.debian.org/debian bookworm main\n"
      "deb [arch=amd64 signed-by=/usr/share/keyrings/x.gpg] https://apt.example.com/debian stable main\n"
      "deb [ arch=amd64 ] http://mirror.one.example/debian bookworm main  # trailing comment\n"
      "\tdeb   http://indented.example/debian bookworm main\r\n"
      "# deb http://commented.example/debian bookworm main\n"
      "deb cdrom:[Debian GNU/Linux 12]/ bookworm main\n"
      "rpm http://not-apt.example/ x\n"
      "deb [broken\n";
  EXPECT_EQ(one_line_source_hosts(text),
            (Names{"deb.debian.org", "deb.debian.org", "apt.example.com", "mirror.one.example", "indented.example"}));
}

TEST(PackageSources, Deb822StanzasWithContinuedUris) {
  const std::string text =
      "Types: deb deb-src\n"
      "URIs: http://deb.debian.org/debian\n"
      "Suites: bookworm bookworm-updates\n"
      "Components: main\n"
      "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
      "\n"
      "# a mirror pair\n"
      "Types: deb\n"
      "uris: https://mirror.one.example/debian\n"
      "  https://mirror.two.example/debian\n"
      "#  http://commented.example/debian\n"
      "Suites: bookworm\n"
      " http://continuation-of-suites.example/\n"
      "Enabled: no\n"
      "\n"
      "Types: deb\n"
      "URIs: file:/srv/local\n";
  EXPECT_EQ(deb822_source_hosts(text), (Names{"deb.debian.org", "mirror.one.example", "mirror.two.example"}));
}

}  // namespace
}  // namespace tallowen::blocking
