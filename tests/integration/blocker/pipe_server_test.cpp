#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bin/tallowen-blocker/blocked_start_ring.hpp"
#include "bin/tallowen-blocker/enforcement_store.hpp"
#include "bin/tallowen-blocker/pipe_server.hpp"
#include "bin/tallowen-blocker/service_log.hpp"
#include "bin/tallowen-blocker/update_install.hpp"
#include "blocker_env.hpp"
#include "platform/clock.hpp"
#include "platform/fake/pipe.hpp"
#include "platform/fake/seat.hpp"
#include "platform/pipe.hpp"
#include "records/pipe.hpp"
#include "support/near_limit_requests.hpp"
#include "support/scoped_env.hpp"

namespace tallowen::blocker {
namespace {

using tallowen::records::AppEnforceEntry;
using tallowen::records::kNoEndMs;
using tallowen::platform::PipeScript;
using tallowen::platform::ScriptedPipeStream;
using tallowen::test::BlockerEnvironment;

constexpr uint64_t kNow = 1'800'000'000'000;
constexpr uint32_t kSender = 1000;

// The order as the service keeps it: stamped with its sender.
AppEnforceEntry sent_by(AppEnforceEntry order, uint32_t uid = kSender) {
  order.uid = uid;
  return order;
}

PipeScript sends(std::vector<std::string> pieces, std::optional<std::string> read_error = std::nullopt) {
  PipeScript script;
  script.chunks = std::move(pieces);
  script.read_error = std::move(read_error);
  return script;
}

std::string ids_request(std::size_t count, uint64_t first) {
  std::string ids;
  for (std::size_t i = 0; i < count; ++i) ids += fmt::format("{}{}", i == 0 ? "" : ",", first + i);
  return fmt::format(R"({{"TakeEnforcementHits":{{"session_ids":[{}]}}}})", ids) + "\n";
}

class PipeConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // A service stopped earlier in this process closed the update hand-over; a running service has it open.
    blocker::open_update_hand_over();
  }

  // Runs one connection on scripted input (from kSender unless the script says); returns what the service wrote.
  std::string exchange(PipeScript script) {
    if (!script.peer) script.peer = tallowen::platform::PeerCredentials{kSender, 4242};
    ScriptedPipeStream stream(std::move(script));
    handle_connection(stream, store_);
    return stream.written();
  }

  BlockerEnvironment env_;
  blocker::StoreCell store_;
  tallowen::test::ScopedClock clock_{static_cast<int64_t>(kNow)};
};

TEST_F(PipeConnection, RepliesOrStaysSilentAsTheProtocolSays) {
  const struct {
    std::vector<std::string> chunks;
    std::optional<std::string> read_error;
    std::string reply;
  } table[] = {
      {{"\"Ping\"\n"}, std::nullopt, "\"Ok\"\n"},
      {{"\"Pi", "ng\"", "\r\n"}, std::nullopt, "\"Ok\"\n"},
      {{"{\"Ping\":null}"}, std::nullopt, "\"Ok\"\n"},  // the end of the stream ends the line
      {{"\"Clear\"\n"}, std::nullopt, "\"Ok\"\n"},
      {{"{\"Apply\":{\"domains\":[\"a.com\"]}}\n"}, std::nullopt, "\"Ok\"\n"},
      {{"\"Ping\"\n\"Clear\"\n"}, std::nullopt, "\"Ok\"\n"},  // one exchange per connection
      {{"\xC2\xA0 \"Ping\"\t\xE3\x80\x80\n"}, std::nullopt, "\"Ok\"\n"},
      {{}, std::nullopt, ""},                                 // closed before any byte
      {{"\xff\xfe\"Ping\"\n"}, std::nullopt, ""},              // not UTF-8
      {{"\"Ping\""}, "Connection reset by peer (os error 104)", ""},
      {{"\n"}, std::nullopt, "{\"Err\":\"bad request: EOF while parsing a value at line 1 column 1\"}\n"},
      {{"  \r\n"}, std::nullopt, "{\"Err\":\"bad request: EOF while parsing a value at line 1 column 1\"}\n"},
      {{"\"Apply\"\n"}, std::nullopt,
       "{\"Err\":\"bad request: invalid type: unit variant, expected struct variant at line 1 column 7\"}\n"},
      {{"\"ping\"\n"}, std::nullopt,
       "{\"Err\":\"bad request: unknown variant `ping`, expected one of `Ping`, `Apply`, `Clear`, `SetApps`, "
       "`TakeEnforcementHits`, `InstallUpdate` at line 1 column 6\"}\n"},
      {{"\"Ping\" x\n"}, std::nullopt, "{\"Err\":\"bad request: trailing characters at line 1 column 8\"}\n"},
      {{"{\"SetApps\":{\"entries\":[{\"executables\":[]}]}}\n"}, std::nullopt,
       "{\"Err\":\"bad request: missing field `until_ms` at line 1 column 41\"}\n"},
      {{ids_request(64, 1)}, std::nullopt, "{\"EnforcementHits\":{\"hits\":[]}}\n"},
      {{ids_request(65, 1)}, std::nullopt, "{\"Err\":\"Invalid enforcement observation request\"}\n"},
      {{ids_request(2, 0)}, std::nullopt, "{\"Err\":\"Invalid enforcement observation request\"}\n"},
      // The key is checked before the file is read (a development build carries none).
      {{"{\"InstallUpdate\":{\"path\":\"/nonexistent/x.deb\",\"signature\":\"c2ln\"}}\n"}, std::nullopt,
       "{\"Err\":\"bad public key: a public key is one line of Base64 after its comment\"}\n"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.chunks.empty() ? std::string("(nothing)") : row.chunks.front());
    EXPECT_EQ(exchange(sends(row.chunks, row.read_error)), row.reply);
  }
}

TEST_F(PipeConnection, RequestLinesAreBoundedToOneMebibyte) {
  // Exactly 1 MiB before the line feed is read and parsed; one byte more is refused unread.
  std::string at_limit = "\"Ping\"";
  at_limit.resize(kMaxRequestLineBytes, ' ');
  EXPECT_EQ(exchange(sends({at_limit + "\n"})), "\"Ok\"\n");

  PipeScript script = sends({std::string(kMaxRequestLineBytes + 1, ' '), std::string(1 << 20, ' ')});
  script.peer = tallowen::platform::PeerCredentials{kSender, 4242};
  ScriptedPipeStream over(std::move(script));
  handle_connection(over, store_);
  EXPECT_EQ(over.written(), "{\"Err\":\"bad request: request line longer than 1048576 bytes\"}\n");
  EXPECT_LT(over.bytes_read(), kMaxRequestLineBytes + tallowen::records::kPipeReadBufferBytes + 1);
}

// The orders of one user packed as densely as its byte budget admits: 64 orders of one-letter program names.
std::vector<AppEnforceEntry> densest_admitted_orders() {
  std::vector<AppEnforceEntry> orders;
  std::size_t bytes = 0;
  for (uint64_t id = 1; id <= blocker::kMaxOrdersPerUid; ++id) {
    AppEnforceEntry order = sent_by({{}, {}, 0, kNow + 60'000, id, false});
    const std::size_t share = blocker::kMaxOrderBytesPerUid * id / blocker::kMaxOrdersPerUid;
    // Each name adds its quotes and a comma, but for the first.
    const std::size_t names = (share - bytes - blocker::order_text_bytes(order) + 1) / 4;
    for (std::size_t name = 0; name < names; ++name) {
      order.executables.push_back(std::string(1, static_cast<char>('a' + name % 26)));
    }
    bytes += blocker::order_text_bytes(order);
    orders.push_back(std::move(order));
  }
  return orders;
}

// What a request's values take once read is bounded, whatever their kind: lines of the smallest values, in one
// list or in many, are refused as bad requests and change nothing, while the densest orders a user's byte
// budget admits are read and stored.
TEST_F(PipeConnection, RequestValuesAreReadWithinTheParseBudget) {
  std::vector<std::string> lines = {
      tallowen::test::near_limit_line(R"({"Apply":{"domains":[)", R"("")", "]}}"),
      tallowen::test::near_limit_line(R"({"TakeEnforcementHits":{"session_ids":[)", "1", "]}}"),
      tallowen::test::near_limit_line(R"({"SetApps":{"entries":[)", "{}", "]}}"),
      tallowen::test::near_limit_line(R"({"SetApps":{"entries":[],"more":{)", R"("":0)", "}}}"),
  };
  for (const tallowen::test::NearLimitRequest& request : tallowen::test::smallest_values_requests()) {
    lines.push_back(request.line);
  }
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 60));
    EXPECT_THAT(exchange(sends({line})),
                ::testing::StartsWith(fmt::format(
                    "{{\"Err\":\"bad request: too many values: more than {} bytes once read at line 1 column ",
                    kParseBudgetBytes)));
  }
  EXPECT_TRUE(store_.store.entries.empty());

  std::vector<AppEnforceEntry> orders = densest_admitted_orders();
  std::size_t bytes = 0;
  for (const AppEnforceEntry& order : orders) bytes += blocker::order_text_bytes(order);
  // Not one name more would fit.
  ASSERT_LE(bytes, blocker::kMaxOrderBytesPerUid);
  ASSERT_GT(bytes + 4, blocker::kMaxOrderBytesPerUid);
  std::vector<AppEnforceEntry> sent = orders;
  for (AppEnforceEntry& order : sent) order.uid.reset();
  const std::string densest = tallowen::records::serialize_request(tallowen::records::request::SetApps{sent});
  EXPECT_EQ(exchange(sends({densest + "\n"})), "\"Ok\"\n");
  EXPECT_EQ(store_.store.entries, orders);
}

TEST_F(PipeConnection, SetAppsReplacesTheOrdersAndLogsTheCounts) {
  const std::string soft = R"({"SetApps":{"entries":[{"executables":["a.exe"],"until_ms":1800000060000,"id":7}]}})";
  EXPECT_EQ(exchange(sends({soft + "\n"})), "\"Ok\"\n");
  EXPECT_EQ(store_.store.entries, (std::vector<AppEnforceEntry>{sent_by({{"a.exe"}, {}, 0, kNow + 60'000, 7, false})}));

  // Hard locks not yet ended count, started or not; an ended one does not.
  const std::string mixed = fmt::format(
      R"({{"SetApps":{{"entries":[)"
      R"({{"executables":[],"until_ms":{},"id":1,"hard":true}},)"
      R"({{"executables":[],"from_ms":{},"until_ms":{},"id":2,"hard":true}},)"
      R"({{"executables":[],"until_ms":{},"id":4,"hard":true}}]}}}})",
      kNow + 1, kNow + 10, kNow + 20, kNow);
  EXPECT_EQ(exchange(sends({mixed + "\n"})), "\"Ok\"\n");
  EXPECT_EQ(store_.store.entries.size(), 3u);
  // The same list again changes nothing: no state-file write, no line.
  EXPECT_EQ(exchange(sends({mixed + "\n"})), "\"Ok\"\n");
  EXPECT_THAT(env_.log_messages(),
              ::testing::ElementsAre("set app enforcement: 1 entr(ies), 0 live hard lock(s)",
                                     "set app enforcement: 3 entr(ies), 2 live hard lock(s)"));
}

TEST_F(PipeConnection, SiteOrdersComeFromRootOrThePersonAtThisComputerAndARefusedSiteCostsNoProgram) {
  auto seat = std::make_shared<tallowen::platform::FakeSeat>(kSender);
  const tallowen::test::ScopedSeat seat_guard(seat);
  const std::string with_site =
      R"({"SetApps":{"entries":[{"executables":["chat"],"sites":["news.com"],"until_ms":1800000060000}]}})";
  const auto from = [&](uint32_t uid, const std::string& line) {
    PipeScript script = sends({line + "\n"});
    script.peer = tallowen::platform::PeerCredentials{uid, 4242};
    return exchange(std::move(script));
  };
  const auto stored_of = [&](uint32_t uid) {
    std::vector<AppEnforceEntry> orders;
    for (const AppEnforceEntry& order : store_.store.entries) {
      if (order.uid == uid) orders.push_back(order);
    }
    return orders;
  };
  // Another user's request: its program is blocked, its site is not, and the answer says so.
  EXPECT_EQ(from(kSender + 1, with_site),
            "{\"Err\":\"sites refused: site blocks are for the person at this computer; the programs of these "
            "orders are blocked\"}\n");
  EXPECT_EQ(stored_of(kSender + 1),
            (std::vector<AppEnforceEntry>{{{"chat"}, {}, 0, 1'800'000'060'000, 0, false, kSender + 1}}));
  EXPECT_EQ(from(kSender, with_site), "\"Ok\"\n");
  EXPECT_EQ(stored_of(kSender),
            (std::vector<AppEnforceEntry>{{{"chat"}, {"news.com"}, 0, 1'800'000'060'000, 0, false, kSender}}));
  EXPECT_EQ(from(0, with_site), "\"Ok\"\n");
  // Where logind names nobody, every user blocks sites within its own budget.
  seat->set_user(std::nullopt);
  EXPECT_EQ(from(kSender + 1, with_site), "\"Ok\"\n");
  EXPECT_EQ(stored_of(kSender + 1).at(0).sites, std::vector<std::string>{"news.com"});
}

TEST_F(PipeConnection, ABadSetAppsChangesNothing) {
  store_.store.entries = {AppEnforceEntry{{"keep.exe"}, {}, 0, kNow + 5, 1, false}};
  const auto before = store_.store.entries;
  const std::string reply =
      exchange(sends({R"({"SetApps":{"entries":[{"executables":["a.exe"],"until_ms":5},{"executables":[]}]}})"}));
  EXPECT_THAT(reply, ::testing::StartsWith("{\"Err\":\"bad request: missing field `until_ms`"));
  EXPECT_EQ(store_.store.entries, before);
  EXPECT_TRUE(env_.log_messages().empty());
}

TEST_F(PipeConnection, SetAppsMergesLiveHardLocksAndWritesTheStateFile) {
  // A hard lock of another sender (root's) survives a user's SetApps as it is.
  store_.store.reset({sent_by({{"lock.exe"}, {"lock.com"}, 0, kNow + 600'000, 5, true}, 0)});
  const std::string soft = R"({"SetApps":{"entries":[{"executables":["a.exe"],"until_ms":1800000060000,"id":7}]}})";
  EXPECT_EQ(exchange(sends({soft + "\n"})), "\"Ok\"\n");
  const std::vector<AppEnforceEntry> stored = {sent_by({{"lock.exe"}, {"lock.com"}, 0, kNow + 600'000, 5, true}, 0),
                                               sent_by({{"a.exe"}, {}, 0, kNow + 60'000, 7, false})};
  EXPECT_EQ(store_.store.entries, stored);
  // The sender's file holds its own order alone; root's file is not written for it.
  EXPECT_EQ(tallowen::test::read_file(blocker::sender_file_path(kSender)),
            tallowen::records::write_text(blocker::EnforceFile{2, {stored[1]}}));
  EXPECT_FALSE(std::filesystem::exists(blocker::sender_file_path(0)));
  EXPECT_THAT(env_.log_messages(), ::testing::ElementsAre("set app enforcement: 2 entr(ies), 1 live hard lock(s)"));
  // The sender's own live hard lock survives its next SetApps, merged into the order that renews it.
  const std::string hard = R"({"SetApps":{"entries":[{"executables":["b.exe"],"until_ms":1800000600000,"id":8,"hard":true}]}})";
  EXPECT_EQ(exchange(sends({hard + "\n"})), "\"Ok\"\n");
  const std::string renewal = R"({"SetApps":{"entries":[{"executables":["c.exe"],"until_ms":1800000060000,"id":8}]}})";
  EXPECT_EQ(exchange(sends({renewal + "\n"})), "\"Ok\"\n");
  EXPECT_EQ(store_.store.entries.back(), sent_by({{"c.exe", "b.exe"}, {}, 0, kNow + 600'000, 8, true}));
}

TEST_F(PipeConnection, ASetAppsThatChangesAnOrderDropsItsHits) {
  const AppEnforceEntry game = sent_by({{"game.exe"}, {}, 0, kNow + 60'000, 7, false});
  const AppEnforceEntry chat = sent_by({{"chat.exe"}, {}, 0, kNow + 60'000, 8, false});
  store_.store.entries = {game, chat};
  store_.store.blocked_starts = {{blocker::entry_fingerprint(game), 7, kNow - 1},
                                 {blocker::entry_fingerprint(chat), 8, kNow}};
  // Order 7 is sent again byte for byte the same, order 8 with one more executable.
  const std::string again = fmt::format(
      R"({{"SetApps":{{"entries":[{},{{"executables":["chat.exe","x.exe"],"until_ms":{},"id":8}}]}}}})",
      tallowen::records::write_text(game), kNow + 60'000);
  EXPECT_EQ(exchange(sends({again + "\n"})), "\"Ok\"\n");
  ASSERT_EQ(store_.store.blocked_starts.size(), 1u);
  EXPECT_EQ(store_.store.blocked_starts.front().id, 7u);
}

TEST_F(PipeConnection, TakeEnforcementHitsRemovesOnlyTheAskedIdsOfTheSender) {
  const AppEnforceEntry seven = sent_by({{"a.exe"}, {}, 0, kNow + 60'000, 7, false});
  const AppEnforceEntry eight = sent_by({{"b.exe"}, {}, 0, kNow + 60'000, 8, false});
  store_.store.entries = {seven, eight};
  store_.store.blocked_starts = {{blocker::entry_fingerprint(seven), 7, kNow - 30, kSender},
                       {blocker::entry_fingerprint(eight), 8, kNow - 20, kSender},
                       {blocker::entry_fingerprint(seven), 7, kNow - 10, kSender}};
  // Another user naming the session ids gets nothing and takes nothing.
  PipeScript other = sends({ids_request(2, 7)});
  other.peer = tallowen::platform::PeerCredentials{kSender + 1, 4343};
  EXPECT_EQ(exchange(std::move(other)), "{\"EnforcementHits\":{\"hits\":[]}}\n");
  EXPECT_EQ(store_.store.blocked_starts.size(), 3u);

  EXPECT_EQ(exchange(sends({ids_request(1, 7)})),
            fmt::format("{{\"EnforcementHits\":{{\"hits\":[{{\"sessionId\":7,\"observedAtMs\":{}}},"
                        "{{\"sessionId\":7,\"observedAtMs\":{}}}]}}}}\n",
                        kNow - 30, kNow - 10));
  ASSERT_EQ(store_.store.blocked_starts.size(), 1u);
  EXPECT_EQ(store_.store.blocked_starts.front().id, 8u);
  // A refused request leaves the ring untouched.
  EXPECT_EQ(exchange(sends({ids_request(65, 8)})), "{\"Err\":\"Invalid enforcement observation request\"}\n");
  EXPECT_EQ(store_.store.blocked_starts.size(), 1u);
}

TEST_F(PipeConnection, AFailedReplyWriteKeepsTheChange) {
  PipeScript script = sends({R"({"SetApps":{"entries":[{"executables":["a.exe"],"until_ms":1}]}})"});
  script.write_error = "Broken pipe (os error 32)";
  script.peer = tallowen::platform::PeerCredentials{kSender, 4242};
  ScriptedPipeStream stream(std::move(script));
  handle_connection(stream, store_);
  EXPECT_EQ(store_.store.entries.size(), 1u);
}

TEST_F(PipeConnection, AClientTheSystemCannotNameIsNotServed) {
  ScriptedPipeStream stream(sends({"\"Ping\"\n"}));
  handle_connection(stream, store_);
  EXPECT_EQ(stream.written(), "");
}

TEST(ClientSummaries, OneLinePerUserAndMinuteInsteadOfOnePerConnection) {
  BlockerEnvironment env;
  constexpr int64_t kMinuteNs = 60'000'000'000;
  using tallowen::platform::ConnectionEvent;
  ClientSummaries summaries(0);
  EXPECT_EQ(summaries.due_ns(), std::nullopt);  // nothing counted: the server needs no wake
  for (int i = 0; i < 1000; ++i) summaries.count(2001, ConnectionEvent::refused, 10);
  for (int i = 0; i < 32; ++i) summaries.count(2001, ConnectionEvent::accepted, 20);
  summaries.count(2001, ConnectionEvent::timed_out, 30);
  summaries.count(1000, ConnectionEvent::accepted, 40);
  summaries.count_request(1000, 50);
  EXPECT_EQ(summaries.due_ns(), kMinuteNs);
  summaries.write_if_due(kMinuteNs - 1);
  EXPECT_TRUE(env.log_messages().empty());
  summaries.write_if_due(kMinuteNs);
  EXPECT_EQ(summaries.due_ns(), std::nullopt);
  summaries.write_if_due(kMinuteNs + 1);  // counted anew from here: nothing to say yet
  summaries.write_if_due(2 * kMinuteNs);
  EXPECT_THAT(env.log_messages(),
              ::testing::ElementsAre("pipe clients of uid 1000: 1 connection(s), 1 request(s), 0 refused in the last minute",
                                     "pipe clients of uid 2001: 32 connection(s), 0 request(s), 1001 refused in the last minute"));

  // After a quiet hour (no wake in between), the first connection starts a minute of its own: its request
  // lands in the same line.
  summaries.count(1000, ConnectionEvent::accepted, 62 * kMinuteNs);
  EXPECT_EQ(summaries.due_ns(), 63 * kMinuteNs);
  summaries.write_if_due(62 * kMinuteNs + 5);
  summaries.count_request(1000, 62 * kMinuteNs + 10);
  summaries.write_if_due(63 * kMinuteNs);
  EXPECT_EQ(env.log_messages().back(),
            "pipe clients of uid 1000: 1 connection(s), 1 request(s), 0 refused in the last minute");
  EXPECT_EQ(env.log_messages().size(), 3u);
}

TEST(ServiceFiles, TheStateFileAndTheLogAreForRootAlone) {
  BlockerEnvironment env;
  const std::filesystem::path state = blocker::sender_file_path(1000);
  std::filesystem::create_directories(state.parent_path());
  std::filesystem::permissions(state.parent_path(), std::filesystem::perms::owner_all);
  tallowen::test::write_file(state, "[]");
  tallowen::test::write_file(env.log_path(), "");
  std::filesystem::permissions(state, std::filesystem::perms::all);
  std::filesystem::permissions(env.log_path(), std::filesystem::perms::all);
  blocker::StoreCell cell;
  cell.store.reset({{{"a.exe"}, {}, 0, 5, 0, false, 1000}}, false);
  ASSERT_TRUE(blocker::save_orders(cell).has_value());
  blocker::write_log("a line");
  for (const auto& path : {state, env.log_path()}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
    EXPECT_EQ(info.st_uid, ::geteuid()) << path;
  }
}

TEST(PipeListener, SecondListenerIsRefusedUntilTheFirstEnds) {
  BlockerEnvironment env;
  auto first = tallowen::platform::listen_pipe(env.socket_path());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(std::filesystem::status(env.socket_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::group_write |
                std::filesystem::perms::others_read | std::filesystem::perms::others_write);
  const auto second = tallowen::platform::listen_pipe(env.socket_path());
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error(), ::testing::HasSubstr("blocker.lock: Resource temporarily unavailable (os error 11)"));
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(env.socket_path()));
  EXPECT_TRUE(tallowen::platform::listen_pipe(env.socket_path()).has_value());
}

TEST(PipeListener, AsRootAFolderAnotherUserOwnsOrMayWriteToIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "the folder is checked only when the service runs as root";
  const struct {
    const char* name;
    uid_t owner;
    gid_t group;
    std::filesystem::perms mode;
    std::string error;  // after the folder's path; empty: served from a folder made 0755
  } table[] = {
      {"another user's folder", 65534, 65534, std::filesystem::perms::owner_all,
       " is owned by uid 65534: refusing to use it"},
      {"root's, written by all", 0, 0, std::filesystem::perms::all,
       " may be written by others (mode 777): refusing to use it"},
      {"root's, written by another group", 0, 65534,
       std::filesystem::perms::owner_all | std::filesystem::perms::group_all,
       " may be written by others (mode 770): refusing to use it"},
      {"root's, for root alone", 0, 0, std::filesystem::perms::owner_all, ""},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    BlockerEnvironment env;
    const std::filesystem::path folder = env.socket_path().parent_path();
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), row.owner, row.group), 0);
    std::filesystem::permissions(folder, row.mode);
    auto listener = tallowen::platform::listen_pipe(env.socket_path());
    if (!row.error.empty()) {
      ASSERT_FALSE(listener.has_value());
      EXPECT_EQ(listener.error(), "folder " + folder.string() + row.error);
      EXPECT_FALSE(std::filesystem::exists(folder / "blocker.lock"));
      continue;
    }
    ASSERT_TRUE(listener.has_value()) << listener.error();
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
  }
}

TEST(PipeListener, AnEmptyFolderWhereTheSocketGoesDoesNotStopTheService) {
  BlockerEnvironment env;
  std::filesystem::create_directories(env.socket_path());
  auto listener = tallowen::platform::listen_pipe(env.socket_path());
  ASSERT_TRUE(listener.has_value()) << listener.error();
  EXPECT_EQ(std::filesystem::status(env.socket_path()).type(), std::filesystem::file_type::socket);
}

TEST(PipeListener, ConnectingWithoutAServiceFails) {
  BlockerEnvironment env;
  const auto client = tallowen::platform::connect_pipe(env.socket_path(), std::chrono::steady_clock::now());
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tallowen::blocker
