// A store page damaged while the program runs, for the window tests of what a screen shows when the store
// cannot give it its data: a stored value long enough to run over several pages carries a mark, and the page
// holding the mark has its link to the next page replaced, then put back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "store/database.hpp"
#include "support/real_window.hpp"

namespace tallowen::test {

// Marks the store page a test damages, inside a long stored value.
inline constexpr const char* kPageMark = "#PAGE-MARK#";

// A text to store in a value so that its stored form runs over several pages, one of them marked.
inline std::string text_over_marked_page() { return std::string(5300, 'x') + kPageMark + std::string(10500, 'x'); }

// A link past the end of the file, which makes every read of the value fail.
inline const std::string kBrokenLink = "\xff\xff\xff\xf0";

// Replaces the first 4 bytes (an overflow page's link to the next one) of the page of `database` holding
// kPageMark by `link`, under the store's exclusive lock, and counts the file as changed so that the program's
// connection reads it again. Answers the 4 bytes that were there.
inline std::string relink_marked_page(const std::filesystem::path& database, const std::string& link) {
  auto db = tallowen::store::open_db_at(database.string());
  if (!db) {
    ADD_FAILURE() << db.error();
    return "";
  }
  const auto lock = tallowen::store::lock_db(*db);
  EXPECT_TRUE(ok(tallowen::store::execute(lock.connection(), "BEGIN EXCLUSIVE")));
  std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const std::size_t mark = bytes.find(kPageMark);
  if (mark == std::string::npos || bytes.size() < 100) {
    ADD_FAILURE() << "the marked page is not in the store";
    return "";
  }
  const auto byte = [&](std::size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])); };
  const uint32_t size = (byte(16) << 8) | byte(17);
  const std::size_t page = mark / (size == 1 ? 65536 : size) * (size == 1 ? 65536 : size);
  const std::string was = bytes.substr(page, 4);
  const uint32_t counter = ((byte(24) << 24) | (byte(25) << 16) | (byte(26) << 8) | byte(27)) + 1;
  const std::string counted{static_cast<char>(counter >> 24), static_cast<char>(counter >> 16), static_cast<char>(counter >> 8), static_cast<char>(counter)};
  file.clear();
  file.seekp(static_cast<std::streamoff>(page));
  file.write(link.data(), 4);
  for (std::streamoff at : {24, 92}) {
    file.seekp(at);
    file.write(counted.data(), 4);
  }
  file.flush();
  EXPECT_FALSE(file.fail()) << "the store could not be written";
  file.close();
  EXPECT_TRUE(ok(tallowen::store::execute(lock.connection(), "ROLLBACK")));
  return was;
}

}  // namespace tallowen::test
