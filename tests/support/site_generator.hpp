// Seeded generator of site texts for property tests: each text joins a few pieces picked from a small
// alphabet of the things users and attackers type (schemes, dots, "www.", Unicode spaces, ports, paths,
// user information, labels of edge lengths, never-blocked names).
#pragma once

#include "blocking/expand.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tallowen::test {

class SiteGenerator {
 public:
  explicit SiteGenerator(std::uint32_t seed) : random_(seed) {
    pieces_ = {
        "",        "https://", "http://",   "HTTPS://",  "Http://", "ftp://",  "www.",     "WWW.",    ".",
        "..",      ":",        ":8080",     "/",         "/path",   "?q=1",    "#frag",    "@",       "user:pw@",
        " ",       "\t",       "\n",        "\u00a0",    "\u3000",  "\u2028",  "\u0085",   "\u200b",  "-",
        "_",       "a",        "Z",         "x-y",       "-x",      "x-",      "0",        "example", "com",
        "co",      "uk",       "co.uk",     "com.de",    "local",   "lan",     "internal", "m.",      "mail.",
        "\xc3\xa4", "\xff",    "youtube",   "reddit.com", "live.com", "localhost", "google",
        std::string(63, 'a'),  std::string(64, 'b'),   std::string(61, 'c') + "." + std::string(63, 'd'),
        // 249 bytes: adding ".com" reaches the 253-byte limit, any longer prefix or suffix passes it.
        std::string(63, 'e') + "." + std::string(63, 'f') + "." + std::string(63, 'g') + "." + std::string(57, 'h'),
    };
    for (std::string_view entry : tallowen::blocking::NEVER_BLOCK_HOSTS) {
      pieces_.emplace_back(entry);
      if (entry.starts_with('.')) pieces_.emplace_back(entry.substr(1));
    }
  }

  // One text of 1 to 8 pieces.
  std::string next() {
    std::string text;
    const int count = std::uniform_int_distribution<int>(1, 8)(random_);
    for (int i = 0; i < count; ++i) text += pick();
    return text;
  }

  // Up to max_count texts.
  std::vector<std::string> batch(int max_count) {
    std::vector<std::string> texts;
    const int count = std::uniform_int_distribution<int>(0, max_count)(random_);
    for (int i = 0; i < count; ++i) texts.push_back(next());
    return texts;
  }

 private:
  const std::string& pick() {
    return pieces_[std::uniform_int_distribution<std::size_t>(0, pieces_.size() - 1)(random_)];
  }

  std::mt19937 random_;
  std::vector<std::string> pieces_;
};

}  // namespace tallowen::test
