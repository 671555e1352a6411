#pragma once
// Another program's connection to a database file (a database browser's BEGIN EXCLUSIVE), holding the file
// exclusively until it lets go or ends.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace tallowen::test {

class HeldDatabase {
 public:
  explicit HeldDatabase(const std::string& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &handle_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(handle_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(handle_);
  }
  ~HeldDatabase() { sqlite3_close(handle_); }
  HeldDatabase(const HeldDatabase&) = delete;
  HeldDatabase& operator=(const HeldDatabase&) = delete;
  void let_go() { EXPECT_EQ(sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK); }

 private:
  sqlite3* handle_ = nullptr;
};

}  // namespace tallowen::test
