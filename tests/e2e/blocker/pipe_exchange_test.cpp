/*
 * Talks to a running blocker service over its local socket and checks what comes back, mostly byte
 * for byte. Requests and replies are single JSON lines, so expected texts include the closing
 * newline, and an empty string means the stream ended without a reply. The fixture supplies the
 * file tree and each test body starts its own service on it. Tests that send broken, late or
 * abandoned input finish with a plain Ping, which shows that the service outlived the bad client.
 * The last test stands outside the fixture because it runs the service as another user.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "blocker_harness.hpp"

namespace tallowen::test {
namespace {

namespace records = tallowen::records;

class BlockerPipe : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no state file or log carries over. A service
  // declared in a test body is destroyed before this member, so its tree is still there while it
  // shuts down.
  BlockerSysroot sysroot_;
};

TEST_F(BlockerPipe, PingGetsOkAndTheEndOfTheStream) {
  ForegroundBlocker service(sysroot_);
  EXPECT_EQ(exchange_bytes(sysroot_, "\"Ping\"\n"), "\"Ok\"\n");
  // A variant without fields is accepted as a bare string or as an object holding null, and the
  // carriage return before the newline counts as JSON whitespace.
  EXPECT_EQ(exchange_bytes(sysroot_, "{\"Ping\":null}\r\n"), "\"Ok\"\n");
}

// One service answers all rows in turn, so a bad line must not spoil the next exchange. The first
// eight rows fail while being parsed and carry the "bad request" prefix with a position: in
// `"Ping" x` the stray x is the 8th character, hence column 8. The last row parses, but session id
// 0 is refused afterwards, so its text has neither prefix nor position.
TEST_F(BlockerPipe, EachBadRequestGetsItsErrText) {
  ForegroundBlocker service(sysroot_);
  const struct {
    std::string line;
    std::string reply;
  } table[] = {
      {"\n", R"({"Err":"bad request: EOF while parsing a value at line 1 column 1"})"},
      {" \t \n", R"({"Err":"bad request: EOF while parsing a value at line 1 column 1"})"},
      {"\"Apply\"\n", R"({"Err":"bad request: invalid type: unit variant, expected struct variant at line 1 column 7"})"},
      {"\"ping\"\n",
       "{\"Err\":\"bad request: unknown variant `ping`, expected one of `Ping`, `Apply`, `Clear`, `SetApps`, "
       "`TakeEnforcementHits`, `InstallUpdate` at line 1 column 6\"}"},
      {"\"Ping\" x\n", R"({"Err":"bad request: trailing characters at line 1 column 8"})"},
      {R"({"SetApps":{"entries":[{"executables":["a.exe"]}]}})" "\n",
       "{\"Err\":\"bad request: missing field `until_ms` at line 1 column 48\"}"},
      {R"({"Apply":{"domains":[],"domains":[]}})" "\n",
       "{\"Err\":\"bad request: duplicate field `domains` at line 1 column 33\"}"},
      {R"({"TakeEnforcementHits":{"session_ids":[-1]}})" "\n",
       "{\"Err\":\"bad request: invalid value: integer `-1`, expected u64 at line 1 column 41\"}"},
      {R"({"TakeEnforcementHits":{"session_ids":[0]}})" "\n", R"({"Err":"Invalid enforcement observation request"})"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(exchange_bytes(sysroot_, row.line), row.reply + "\n");
  }
}

TEST_F(BlockerPipe, SilentClientsGetNoReplyAndChangeNothing) {
  ForegroundBlocker service(sysroot_);
  EXPECT_EQ(exchange_bytes(sysroot_, "\xFF\xFE\"Ping\"\n"), "");  // not UTF-8
  // 0xC3 opens a two-byte sequence, and the newline after it is not a valid second byte.
  EXPECT_EQ(exchange_bytes(sysroot_, "\"Ping\"\xC3\n"), "");      // cut UTF-8 sequence
  {
    auto early = connect_client(sysroot_);  // connects and closes without a byte
  }
  EXPECT_EQ(exchange_bytes(sysroot_, "\"Ping\"\n"), "\"Ok\"\n");
  // This is a closed list: one extra log line caused by a silent client fails the test. A new
  // startup message in the service has to be added here too.
  for (const std::string& message : sysroot_.log_messages()) {
    EXPECT_THAT(message, ::testing::AnyOf("starting in foreground (dev)", "blocker pipe listening",
                                          "loaded 0 app-enforcement entr(ies) from disk",
                                          "hosts block cleared (no live site)", "nrpt: wildcard layer on"));
  }
}

TEST_F(BlockerPipe, SixtyFourClientsAtOnceEachGetTheirReply) {
  ForegroundBlocker service(sysroot_);
  constexpr int kClients = 64;
  std::vector<std::unique_ptr<platform::PipeStream>> clients;
  // All 64 connections are open before the first request is written, so the service has to hold
  // them at the same time.
  for (int i = 0; i < kClients; ++i) clients.push_back(connect_client(sysroot_));
  std::vector<std::string> replies(kClients);
  {
    // Leaving this block joins the threads, so the replies are complete before they are compared.
    // Each thread touches only its own index, which is why no lock is needed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        // Odd clients use their index as session id, from 1 to 63, so the refused id 0 never
        // occurs. The doubled braces are fmt escapes: client 3 sends
        // {"TakeEnforcementHits":{"session_ids":[3]}}.
        const std::string request =
            i % 2 == 0 ? "\"Ping\"\n" : fmt::format(R"({{"TakeEnforcementHits":{{"session_ids":[{}]}}}})", i) + "\n";
        if (clients[i]->write_all(request)) replies[i] = read_to_end(*clients[i]);
      });
    }
  }
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(replies[i], i % 2 == 0 ? "\"Ok\"\n" : "{\"EnforcementHits\":{\"hits\":[]}}\n") << i;
  }
}

TEST_F(BlockerPipe, AClientThatSendsNothingIsDroppedAfterTheIdleLimit) {
  // The service's own 10 s limit: the program takes no setting that could change it.
  ForegroundBlocker service(sysroot_);
  auto silent = connect_client(sysroot_);
  auto half = connect_client(sysroot_);
  // Without a newline the request is never complete, so having sent some bytes must not spare this
  // client from the limit.
  ASSERT_TRUE(half->write_all("{\"Ping\"").has_value());
  char byte = 0;
  // The reads run one after the other, but both clients connected before the first read, so the
  // second one's idle time passes during the first wait.
  for (auto* client : {silent.get(), half.get()}) {
    const auto read = client->read_some({&byte, 1});  // the client's own bound is 30 s
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, 0u);  // closed by the service, without a reply
  }
  EXPECT_EQ(exchange_bytes(sysroot_, "\"Ping\"\n"), "\"Ok\"\n");
}

TEST_F(BlockerPipe, RequestLinesOverOneMebibyteAreRefused) {
  ForegroundBlocker service(sysroot_);
  std::string at_limit = "\"Ping\"";
  // Trailing spaces are valid JSON whitespace, so the padding changes only the length. The limit
  // leaves out the newline: 1,048,576 bytes plus newline pass, and one more space is refused.
  at_limit.resize(records::kPipeReadBufferBytes * 128, ' ');
  ASSERT_EQ(at_limit.size(), 1'048'576u);
  EXPECT_EQ(exchange_bytes(sysroot_, at_limit + "\n"), "\"Ok\"\n");

  auto stream = connect_client(sysroot_);
  // The write may fail part-way once the service has refused the line and closed.
  static_cast<void>(stream->write_all(at_limit + " \n"));
  EXPECT_EQ(read_to_end(*stream), "{\"Err\":\"bad request: request line longer than 1048576 bytes\"}\n");
  EXPECT_EQ(exchange_bytes(sysroot_, "\"Ping\"\n"), "\"Ok\"\n");
}

// Each stream closes at the end of its loop pass with the reply unread, so the service may write
// to a closed peer. On POSIX that can raise SIGPIPE, whose default action ends the process, or
// return an error, which must not be logged as a failure.
TEST_F(BlockerPipe, ClientsClosingBeforeTheReplyDoNotEndTheService) {
  ForegroundBlocker service(sysroot_);
  for (int i = 0; i < 50; ++i) {
    auto stream = connect_client(sysroot_);
    ASSERT_TRUE(stream->write_all(i % 2 == 0 ? "\"Ping\"\n" : "{\"TakeEnforcementHits\":{\"session_ids\":[]}}\n"));
  }
  EXPECT_EQ(exchange_bytes(sysroot_, "\"Ping\"\n"), "\"Ok\"\n");
  EXPECT_THAT(sysroot_.log_messages(), ::testing::Not(::testing::Contains(::testing::HasSubstr("failed"))));
}

// Each row is sent twice, first as raw bytes and then through the application's client, so its
// reply must be the same on a repeat. Row order matters as well: the SetApps order for session 7
// is still in force when hits are asked for, and they stay empty because its program never runs.
// In the row with 7 and 0, the single zero refuses the whole request.
TEST_F(BlockerPipe, EveryReplyReadsBackInTheApplicationAsWritten) {
  ForegroundBlocker service(sysroot_);
  const struct {
    records::Request request;
    records::Response reply;
  } table[] = {
      {records::request::Ping{}, records::response::Ok{}},
      {records::request::Apply{{"a.com", "b.org"}}, records::response::Ok{}},
      {records::request::Clear{}, records::response::Ok{}},
      // The service enforces this order: its program name is one no process on the machine has.
      {records::request::SetApps{
           {records::AppEnforceEntry{{DummyProcess::unique_name()}, {"a.com"}, 0, records::kNoEndMs, 7, false}}},
       records::response::Ok{}},
      {records::request::TakeBlockedStarts{{}}, records::response::BlockedStarts{{}}},
      {records::request::TakeBlockedStarts{{7, 8}}, records::response::BlockedStarts{{}}},
      {records::request::TakeBlockedStarts{{7, 0}},
       records::response::Err{"Invalid enforcement observation request"}},
      // The key is checked before the file is read (a development build carries none).
      {records::request::InstallUpdate{"/nonexistent/tallowen_0.3.54_amd64.deb", "c2ln"},
       records::response::Err{"bad public key: a public key is one line of Base64 after its comment"}},
  };
  for (const auto& row : table) {
    const std::string line = records::serialize_request(row.request);
    SCOPED_TRACE(line);
    // The bytes on the wire are the service's writer's, and the application's reader reads them back.
    EXPECT_EQ(exchange_bytes(sysroot_, line + "\n"), records::serialize_response(row.reply) + "\n");
    const auto reply = send_request(sysroot_, row.request);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, row.reply);
  }
  EXPECT_TRUE(sysroot_.logged("set app enforcement: 1 entr(ies), 0 live hard lock(s)"));
  EXPECT_TRUE(sysroot_.logged("update refused: bad public key: a public key is one line of Base64 after its comment"));
}

}  // namespace
}  // namespace tallowen::test

namespace tallowen::test {
namespace {

TEST(BlockerPipeOwner, TheApplicationRefusesAServiceRunByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  constexpr uid_t kNobody = 65534;
  BlockerSysroot sysroot;
  // Let the other user reach and create its folders in the temporary root.
  std::filesystem::permissions(sysroot.root(), std::filesystem::perms::all);
  // The folder is made here, before the service starts, so that the other user finds a parent it
  // can write to. Its mode is set separately because the umask limits what creation grants.
  std::filesystem::create_directories(sysroot.root() / "run");
  std::filesystem::permissions(sysroot.root() / "run", std::filesystem::perms::all);
  std::filesystem::permissions(sysroot.program_data(), std::filesystem::perms::all);

  BlockerProcess impostor(sysroot, {}, {}, kNobody);
  // Waiting for the listening message ensures that the refusal below comes from the owner check
  // and not from a socket that does not exist yet.
  ASSERT_TRUE(eventually([&] { return sysroot.logged("blocker pipe listening"); })) << impostor.stderr_text();
  const auto client =
      platform::connect_pipe(sysroot.socket_path(), std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(), "unexpected owner");
}

}  // namespace
}  // namespace tallowen::test
