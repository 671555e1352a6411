// Helpers shared by the store tests: a time-zone guard, a fixed clock, a statement trace on every new SQLite
// connection, and raw SQL access for fixtures.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/database.hpp"
#include "platform/clock.hpp"
#include "support/scoped_env.hpp"

namespace tallowen::store::test {

using tallowen::test::ScopedClock;

// Sets TZ for the test and restores the earlier value afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) ::setenv("TZ", previous_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Records the SQL of every statement run on any connection opened while it lives.
class StatementTrace {
 public:
  StatementTrace() {
    active() = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  ~StatementTrace() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
    active() = nullptr;
  }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  std::vector<std::string> statements() const {
    std::lock_guard lock(mutex_);
    return statements_;
  }
  // Statements that begin with the prefix (after leading white space).
  std::vector<std::string> starting_with(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& sql : statements()) {
      const auto begin = sql.find_first_not_of(" \n\t");
      if (begin != std::string::npos && sql.compare(begin, prefix.size(), prefix) == 0) found.push_back(sql);
    }
    return found;
  }

 private:
  static StatementTrace*& active() {
    static StatementTrace* instance = nullptr;
    return instance;
  }
  static int on_statement(unsigned, void*, void*, void* sql) {
    if (StatementTrace* trace = active(); trace != nullptr && sql != nullptr) {
      std::lock_guard lock(trace->mutex_);
      trace->statements_.emplace_back(static_cast<const char*>(sql));
    }
    return 0;
  }
  static int install(sqlite3* connection, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(connection, SQLITE_TRACE_STMT, &on_statement, nullptr);
    return SQLITE_OK;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> statements_;
};

// Runs fixture SQL on a locked connection; fails the test on error.
inline void exec_sql(Connection& connection, const std::string& sql) {
  auto status = execute(connection, sql);
  ASSERT_TRUE(status.has_value()) << status.error() << "\nSQL: " << sql;
}

// Runs fixture SQL through the handle's lock.
inline void exec_sql(const Db& db, const std::string& sql) {
  const DbLock lock = lock_db(db);
  exec_sql(lock.connection(), sql);
}

// A one-value integer query.
inline int64_t query_int(Connection& connection, const std::string& sql) {
  auto statement = Statement::prepare(connection, sql);
  EXPECT_TRUE(statement.has_value()) << (statement ? "" : statement.error());
  if (!statement) return -1;
  auto row = statement->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  auto value = statement->column_i64(0);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error());
  return value.value_or(-1);
}

// Every value of the first column converted to text by SQLite ("NULL" for NULL), in order.
inline std::vector<std::string> query_texts(Connection& connection, const std::string& sql) {
  std::vector<std::string> values;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(connection.handle(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << connection.error_message();
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
  }
  sqlite3_finalize(statement);
  return values;
}

}  // namespace tallowen::store::test
