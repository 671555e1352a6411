// The local account service's data folder: what a restart keeps (accounts with their sign-ins, devices,
// snapshots and onboarding answers, study rooms, feature requests), how it is written (owner only, replaced
// whole, a change answered only once it is on disk, even on a full disk) and what happens to a damaged file or
// something else in its place; and the program as the desktop starts it: its default folder and socket, the
// socket systemd hands over, the newest verification code for the user, and a kill right after an answer.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bin/tallowen-account-service/service.hpp"
#include "platform/child.hpp"
#include "platform/clock.hpp"
#include "support/desktop_session.hpp"
#include "support/other_user.hpp"
#include "support/scoped_env.hpp"
#include "support/small_disk.hpp"
#include "support/test_env.hpp"

namespace {

using nlohmann::json;
using tallowen::account_service::AccountService;
using tallowen::account_service::ServiceOptions;
using ::testing::HasSubstr;

// In UTC this is 2027-01-15 08:00:00, the moment in the copy names the tests expect
// (state.json.bad-20270115T080000Z). Change the number and those names, as well as the "180" that
// one cut point looks for, have to change with it.
constexpr int64_t kSavedNow = 1'800'000'000'000;

// A status of 0 means no HTTP answer came at all. The body is null when the answer was empty and a
// discarded JSON value when it was not JSON, so a bad body shows up in a check instead of as a
// parse exception.
struct Answer {
  int status = 0;
  json body;
};

// One request to the service, as a client of it would send it.
Answer call(uint16_t port, const std::string& method, const std::string& path, const std::string& token = {},
            const json& body = json::object()) {
  // Each call makes its own client, so no connection outlives a service that a test ends and
  // starts again.
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  httplib::Headers headers;
  // An empty token sends no Authorization header, which is how the tests sign up and sign in.
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  // Whatever is neither GET nor DELETE goes out as a POST, and the body is sent with a POST alone.
  httplib::Result result = method == "GET"      ? client.Get(path, headers)
                           : method == "DELETE" ? client.Delete(path, headers)
                                                : client.Post(path, headers, body.dump(), "application/json");
  // A refused connection or a timeout ends here, before the result is dereferenced.
  if (!result) return {};
  return {result->status, result->body.empty() ? json() : json::parse(result->body, nullptr, false)};
}

// Holds what outlives one run of the service: the folder, the clock and the log. A test restarts
// the service by letting the pointer from start() go and calling start() again, which opens the
// same folder at the same test time. Services are locals of the test body, so they end before the
// log and folder they use.
class SavedData : public ::testing::Test {
 protected:
  // A service on a free port with the test's data folder.
  std::unique_ptr<AccountService> start() {
    ServiceOptions options;
    options.data_dir = folder_.path() / "data";
    // The callback holds the fixture's address and copies the line into a string, so the log stays
    // readable after the service that wrote it has ended.
    options.log = [this](std::string_view line) { log_.emplace_back(line); };
    auto service = std::make_unique<AccountService>(options);
    // A failed start is recorded with its reason, yet the service is still returned, since an
    // ASSERT cannot be used in a function that returns a value.
    const auto started = service->start();
    EXPECT_TRUE(started) << (started ? "" : started.error());
    return service;
  }
  std::filesystem::path state_file() const { return folder_.path() / "data" / "state.json"; }

  tallowen::test::TempDir folder_;
  std::shared_ptr<tallowen::platform::TestClock> clock_ = std::make_shared<tallowen::platform::TestClock>(kSavedNow);
  std::vector<std::string> log_;
  // Declared after clock_ because members are built in order of declaration and the guard takes
  // the clock when it is built.
  tallowen::test::ScopedClock clock_guard_{clock_};
};

// Makes one of each kind of thing through the first service, ends that service with the inner
// scope, checks the file it left, and then asks a second service for everything with the token of
// the first.
TEST_F(SavedData, ARestartKeepsWhatTheUserMade) {
  std::string token;
  std::string room_id;
  {
    auto service = start();
    const uint16_t port = service->port();
    const Answer signed_up = call(port, "POST", "/auth/register", {}, {{"email", "ada@example.test"}, {"password", "correct horse"}});
    ASSERT_EQ(signed_up.status, 200);
    token = signed_up.body["token"];
    // The code is read from the running service object, as no mail reaches the test.
    const auto code = service->accounts().verification_code("ada@example.test");
    ASSERT_TRUE(code);
    ASSERT_EQ(call(port, "POST", "/auth/verify-email", token, {{"code", *code}}).status, 200);
    ASSERT_EQ(call(port, "POST", "/devices", token, {{"deviceId", "dev-1"}, {"name", "Desk"}}).status, 201);
    ASSERT_EQ(call(port, "POST", "/onboarding", token, {{"clientSubmissionId", "s-1"}, {"age", 30}}).status, 200);
    // The nested braces make blocklists an array holding one object, [{"id": "b1"}]. The same
    // bracing is needed where the pulled value is compared below.
    const json snapshot = {{"blocklists", {{{"id", "b1"}}}}, {"sessions", json::array()}, {"schedules", json::array()}};
    ASSERT_EQ(call(port, "POST", "/sync/push", token, snapshot).body, (json{{"revision", 1}}));
    const Answer room = call(port, "POST", "/friend-focus/rooms", token, {{"durationMinutes", 25}, {"hardLock", false}});
    ASSERT_EQ(room.status, 201);
    room_id = room.body["room"]["id"];
    const Answer request = call(port, "POST", "/feedback", token, {{"title", "Dark mode"}, {"body", "Please"}});
    ASSERT_EQ(request.status, 201);
    ASSERT_EQ(call(port, "POST", fmt::format("/feedback/{}/vote", request.body["request"]["id"].get<std::string>()), token).status, 200);
  }

  struct stat info {};
  ASSERT_EQ(::stat(state_file().c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: 0600 is read and
  // write for the owner and nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state_file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Looks for the clear password anywhere in the file, so it would also catch one saved outside
  // the account's own entry.
  EXPECT_THAT(tallowen::test::read_file(state_file()), ::testing::Not(HasSubstr("correct horse")));

  auto service = start();
  const uint16_t port = service->port();
  // The sign-in of before still holds, and the password still signs in.
  const Answer me = call(port, "GET", "/me", token);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["user"]["email"], "ada@example.test");
  EXPECT_EQ(me.body["user"]["emailVerified"], true);
  EXPECT_EQ(call(port, "POST", "/auth/login", {}, {{"email", "ada@example.test"}, {"password", "correct horse"}}).status, 200);
  const Answer devices = call(port, "GET", "/devices", token);
  ASSERT_EQ(devices.body["devices"].size(), 1u);
  EXPECT_EQ(devices.body["devices"][0]["name"], "Desk");
  EXPECT_EQ(call(port, "GET", "/onboarding", token).body["onboarding"]["age"], 30);
  const Answer pulled = call(port, "GET", "/sync/pull", token);
  EXPECT_EQ(pulled.body["revision"], 1);
  EXPECT_EQ(pulled.body["blocklists"], (json{{{"id", "b1"}}}));
  // Still waiting, because nobody joined and this test never moves the clock, so the invitation
  // has not run out.
  EXPECT_EQ(call(port, "GET", "/friend-focus/rooms/" + room_id, token).body["room"]["status"], "waiting");
  const Answer board = call(port, "GET", "/feedback?sort=new", token);
  ASSERT_EQ(board.body["requests"].size(), 1u);
  // The total and the voter are checked apart: a count alone could survive while the service
  // forgot who voted, and hasVoted is the answer for the account that asks.
  EXPECT_EQ(board.body["requests"][0]["voteCount"], 1);
  EXPECT_EQ(board.body["requests"][0]["hasVoted"], true);
  // A request made after the restart never reuses a kept id.
  const Answer second = call(port, "POST", "/feedback", token, {{"title", "Sounds"}});
  // One request was kept, so numbering goes on at 2. A counter that began again at 1 would give
  // two requests the same id.
  EXPECT_EQ(second.body["request"]["id"], "fr-2");
  // Sign-ups log a verification code, so a last line of that kind is normal and anything else is
  // shown. The streamed log_.back() is evaluated on failure alone, which an empty log cannot
  // cause.
  EXPECT_TRUE(log_.empty() || log_.back().starts_with("verification code")) << log_.back();
}

// With the first room made at hour 0, its invitation ends at hour 1. The second is made at hour 24
// and ends at hour 25. The restart comes one millisecond after hour 25, when the first has been
// over for a day and the second for a millisecond.
TEST_F(SavedData, RoomsOverForADayAreNotKept) {
  std::string token;
  std::string kept;
  std::string gone;
  {
    auto service = start();
    token = call(service->port(), "POST", "/auth/register", {}, {{"email", "bo@example.test"}, {"password", "correct horse"}})
                .body["token"];
    gone = call(service->port(), "POST", "/friend-focus/rooms", token, {{"durationMinutes", 25}, {"hardLock", false}})
               .body["room"]["id"];
    // The first room's invitation expires after an hour; the second is made 24 hours later.
    clock_->advance_ms(24LL * 3600 * 1000);
    kept = call(service->port(), "POST", "/friend-focus/rooms", token, {{"durationMinutes", 25}, {"hardLock", false}})
               .body["room"]["id"];
    clock_->advance_ms(3600LL * 1000 + 1);
    // Adding a device is a change that has to be saved, so the file is written once more at the
    // advanced time before the service ends.
    ASSERT_EQ(call(service->port(), "POST", "/devices", token, {{"deviceId", "dev-1"}}).status, 201);
  }
  auto service = start();
  EXPECT_EQ(call(service->port(), "GET", "/friend-focus/rooms/" + kept, token).status, 200);
  EXPECT_EQ(call(service->port(), "GET", "/friend-focus/rooms/" + gone, token).status, 404);
}

// A state file of five accounts, as the service writes it (made once: five password hashes).
struct FiveAccounts {
  std::string text;
  // Read back from the file, since the order of entries there need not be the order of sign-up.
  // Index i here is the entry that the damage cases call account i, counted from 0.
  std::vector<std::string> emails;  // in the file's order
};

// Built on the first call and shared by the later ones. That first call comes from a SavedData
// test, whose guard has set the clock, so the saved times begin with 180. If the lambda throws,
// the static stays unmade and the next call tries again.
const FiveAccounts& five_accounts() {
  static const FiveAccounts made = [] {
    tallowen::test::TempDir folder;
    ServiceOptions options;
    options.data_dir = folder.path();
    AccountService service(options);
    if (!service.start()) throw std::runtime_error("the service did not start");
    for (int i = 1; i <= 5; ++i) {
      if (call(service.port(), "POST", "/auth/register", {}, {{"email", fmt::format("user{}@example.test", i)}, {"password", "correct horse"}})
              .status != 200)
        throw std::runtime_error("a sign-up failed");
    }
    // The service is stopped before its file is read, so nothing can replace the file between the
    // sign-ups and the read.
    service.stop();
    FiveAccounts out;
    out.text = tallowen::test::read_file(folder.path() / "state.json");
    const json state = json::parse(out.text);
    for (const json& account : state["accounts"]["accounts"]) out.emails.push_back(account["email"]);
    return out;
  }();
  return made;
}

// The files named state.json.bad-* in the folder.
std::vector<std::filesystem::path> bad_copies(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("state.json.bad-")) found.push_back(entry.path());
  }
  // A directory iterator gives entries in no set order. Sorted, the plain name comes before the
  // same name with "-2", as a prefix sorts before the longer text.
  std::sort(found.begin(), found.end());
  return found;
}

// Works for accounts made with the password all these tests share. A sign-in that succeeds also
// makes a token the service must save, so this call changes state.json.
bool signs_in(uint16_t port, const std::string& email) {
  return call(port, "POST", "/auth/login", {}, {{"email", email}, {"password", "correct horse"}}).status == 200;
}

// Each case puts one kind of damage at state.json and then checks the same things in turn: the log
// line, the single copy kept aside, who can still sign in, and that a new account made afterwards
// survives another restart.
TEST_F(SavedData, ADamagedFileKeepsEveryReadableAccountAndIsKeptAside) {
  const FiveAccounts& base = five_accounts();
  const std::string& text = base.text;
  // Where the third account's entry begins, and the first account's password hash.
  const std::size_t third = text.rfind('{', text.find(fmt::format("\"{}\"", base.emails[2])));
  // This is the offset of the key's opening quote, the byte that the garbled case overwrites. With
  // '#' there the key is no longer a string, so the text stops being JSON inside the first
  // account.
  const std::size_t hash_key = text.find("\"password_hash\"");
  struct Case {
    const char* label;
    std::function<void(const std::filesystem::path&)> damage;
    std::vector<bool> readable;  // which accounts, in the file's order, still sign in
    bool salvaged;          // what could be read stays in state.json (else the whole thing is moved aside)
    const char* logged;
  };
  const auto write = [](std::string bytes) {
    return [bytes = std::move(bytes)](const std::filesystem::path& file) { tallowen::test::write_file(file, bytes); };
  };
  const std::vector<bool> all(5, true);
  const std::vector<bool> none(5, false);
  const std::vector<bool> all_but_first{false, true, true, true, true};
  std::string garbled = text;
  garbled[hash_key] = '#';
  json wrong_type = json::parse(text);
  // The text stays valid JSON and one value has the wrong type. This reaches the check of a single
  // entry without a syntax error, hence "left out" as the expected log text and not "damaged at
  // byte".
  wrong_type["accounts"]["accounts"][0]["password_hash"] = 7;
  const std::vector<Case> cases = {
      {"cut short by a tenth", write(text.substr(0, text.size() * 9 / 10)), all, true, "damaged at byte"},
      {"cut inside the third account", write(text.substr(0, third + 40)), {true, true, false, false, false}, true,
       "damaged at byte"},
      {"a byte garbled in the first account", write(garbled), all_but_first, true, "damaged at byte"},
      {"a field of the wrong type in the first account", write(wrong_type.dump()), all_but_first, true, "left out"},
      {"not JSON at all", write(std::string("\x01\x02\x03 binary", 10)), none, false, "moved aside to"},
      {"an empty file", write(""), none, false, "moved aside to"},
      {"another form", write(R"({"version": 7, "accounts": {}})"), none, false, "does not hold this service's data"},
      {"a bare array", write("[]"), none, false, "does not hold this service's data"},
      {"a folder", [](const std::filesystem::path& file) { std::filesystem::create_directories(file / "inside"); },
       none, false, "is a folder: moved aside to"},
      {"a link", [](const std::filesystem::path& file) { std::filesystem::create_symlink("/etc/passwd", file); },
       none, false, "cannot be opened"},
      {"a pipe", [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, none, false,
       "is not a regular file: moved aside to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log_.clear();
    const std::filesystem::path data = folder_.path() / "data";
    // Every case runs at the same clock time and so expects the same copy name. A copy left from
    // the case before would take that name.
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    c.damage(state_file());
    // symlink_status looks at the entry itself, so a link is seen as a link and not as the file it
    // points to.
    const auto before = std::filesystem::symlink_status(state_file()).type();
    // Regular files alone are read here: reading the pipe would block and a folder has no bytes to
    // read.
    const std::string damaged_bytes = before == std::filesystem::file_type::regular ? tallowen::test::read_file(state_file()) : "";

    auto service = start();
    ASSERT_TRUE(service);
    EXPECT_THAT(log_, ::testing::Contains(HasSubstr(c.logged)));
    const auto copies = bad_copies(data);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].filename().string(), "state.json.bad-20270115T080000Z");
    // The same type as before shows that the thing itself was set aside, not its contents copied
    // into a new file.
    EXPECT_EQ(std::filesystem::symlink_status(copies[0]).type(), before);
    if (before == std::filesystem::file_type::regular) {
      EXPECT_EQ(tallowen::test::read_file(copies[0]), damaged_bytes);
    }
    for (std::size_t i = 0; i < base.emails.size(); ++i) {
      EXPECT_EQ(signs_in(service->port(), base.emails[i]), c.readable[i]) << base.emails[i];
    }
    // The readable part is whole again on disk, and new accounts are kept beside it.
    if (c.salvaged) {
      const json state = json::parse(tallowen::test::read_file(state_file()));
      EXPECT_EQ(state["version"], 1);
    }
    EXPECT_EQ(call(service->port(), "POST", "/auth/register", {}, {{"email", "new@example.test"}, {"password", "correct horse"}}).status, 200);
    service.reset();
    auto again = start();
    EXPECT_TRUE(signs_in(again->port(), "new@example.test"));
    // Still one copy after the second start: the file written since then was read without being
    // taken for damaged.
    EXPECT_EQ(bad_copies(data).size(), 1u);
  }
}

// A file cut short says where it ends and that what followed the last entry read is lost, with no count of it:
// only the entries seen and not read are counted. Each cut point as the reader finds it.
TEST_F(SavedData, AFileCutShortSaysItEndsEarly) {
  const std::string& text = five_accounts().text;
  const std::string third_email = fmt::format("\"{}\"", five_accounts().emails[2]);
  // The entry is found by its first key, so the offset is that of its opening brace. The log gives
  // this offset counted from 0 and a column counted from 1, hence third and third + 1. The line is
  // 1 because the file has no line breaks before it.
  const std::size_t third = text.rfind(R"({"blocklists":)", text.find(third_email));
  std::size_t third_token = text.find(R"("tokens":[)");
  // Each turn starts one byte past the last match: the first finds sign-in 0, the second sign-in 1
  // and the third sign-in 2, the number the log uses.
  for (int sign_in = 0; sign_in < 3; ++sign_in) third_token = text.find(R"({"digest":)", third_token + 1);
  ASSERT_NE(third_token, std::string::npos);
  // Gives the offset just past the part, so a cut there keeps the whole part and nothing after it.
  const auto cut_after = [&](std::string_view part, std::size_t from) {
    EXPECT_NE(text.find(part, from), std::string::npos) << part;
    return text.find(part, from) + part.size();
  };
  const std::string read_on = "and what followed the last entry read is lost";
  // Each row is a cut point with the log it must give. A cut inside an entry gives one line for
  // that entry and then the summary; a cut between entries gives the summary alone, since no entry
  // was begun.
  const struct {
    const char* name;
    std::size_t cut;
    std::string ends;
    std::vector<std::string> unreadable;  // how each line of an entry seen and not read begins
  } table[] = {
      {"inside a string of the third account", text.find(third_email) + 5, read_on,
       {fmt::format("{} damaged at byte {} (line 1, column {}): account 2 left out: ", state_file().string(), third,
                    third + 1)}},
      {"inside a number of the third account", cut_after(R"("code_expires_at_ms":180)", third), read_on,
       {fmt::format("{} damaged at byte {} (line 1, column {}): account 2 left out: ", state_file().string(), third,
                    third + 1)}},
      {"between two accounts", third, read_on, {}},
      {"inside a key of the third account", third + 5, read_on,
       {fmt::format("{} damaged at byte {} (line 1, column {}): account 2 left out: ", state_file().string(), third,
                    third + 1)}},
      {"inside the third sign-in", third_token + 20, read_on,
       {fmt::format("{} damaged at byte {} (line 1, column {}): sign-in 2 left out: ", state_file().string(),
                    third_token, third_token + 1)}},
      {"after the sign-ins", cut_after("]},", third_token), read_on, {}},
      {"before any account", cut_after(R"("accounts":{"accounts":[)", 0), "before any entry could be read", {}},
  };
  const std::filesystem::path data = folder_.path() / "data";
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    log_.clear();
    tallowen::test::write_file(state_file(), text.substr(0, row.cut));
    // Reading the file at start is all that is tested, so the service is ended at once.
    start().reset();
    std::vector<std::string> lines;
    // Keeps the lines that name the state file. The summary does so too and comes last, so the
    // count is that of the unreadable entries plus one.
    std::copy_if(log_.begin(), log_.end(), std::back_inserter(lines),
                 [&](const std::string& line) { return line.find(state_file().string()) != std::string::npos; });
    ASSERT_EQ(lines.size(), row.unreadable.size() + 1) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < row.unreadable.size(); ++i) EXPECT_THAT(lines[i], ::testing::StartsWith(row.unreadable[i]));
    const std::string tail = row.ends == read_on ? "; what came before is kept" : "";
    // The whole sentence is compared, so the wording is part of the test. The byte it names is the
    // length of the shortened file, and the number left out is 0 or 1 in these rows.
    EXPECT_EQ(lines.back(), fmt::format("saved data {} is damaged: it ends early, at byte {}, {}; {} unreadable "
                                        "entr(ies) left out, the file is kept as {}{}",
                                        state_file().string(), row.cut, row.ends, row.unreadable.size(),
                                        (data / "state.json.bad-20270115T080000Z").string(), tail));
  }
}

// A save cut short leaves its temporary file beside the whole one: the next start removes it, says so, and reads
// the whole file.
TEST_F(SavedData, TheTemporaryFileOfASaveCutShortIsRemovedAtTheNextStart) {
  {
    auto service = start();
    ASSERT_EQ(call(service->port(), "POST", "/auth/register", {}, {{"email", "ada@example.test"}, {"password", "correct horse"}})
                  .status,
              200);
  }
  const std::filesystem::path temporary = folder_.path() / "data" / "state.json.tmp";
  const std::string whole = tallowen::test::read_file(state_file());
  // Half of the file is not complete JSON. A service that took it for the newer state would lose
  // the account, and the checks below would show it.
  tallowen::test::write_file(temporary, whole.substr(0, whole.size() / 2));
  log_.clear();
  auto service = start();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
  // The full log is compared, not searched: this start may report the removal and nothing else.
  EXPECT_EQ(log_, std::vector<std::string>{"removed " + temporary.string() + ", left by a save cut short"});
  // Compared before the sign-in below, which saves a new token and so changes the file.
  EXPECT_EQ(tallowen::test::read_file(state_file()), whole);
  EXPECT_EQ(call(service->port(), "POST", "/auth/login", {}, {{"email", "ada@example.test"}, {"password", "correct horse"}}).status,
            200);
}

// Ten accounts with one device each, their sign-ins kept, as the service writes them; a byte that is not UTF-8 in
// the fifth account's name costs that account alone: every other one still knows its sign-in and its device, the
// log counts the one lost, and the file, written again from what was kept, is copied aside once.
TEST_F(SavedData, ABadByteInOneAccountsNameCostsThatAccountAlone) {
  std::vector<std::string> tokens;
  {
    auto service = start();
    for (int i = 0; i < 10; ++i) {
      const std::string email = fmt::format("member{}@example.test", i);
      const Answer signed_up = call(service->port(), "POST", "/auth/register", {}, {{"email", email}, {"password", "correct horse"}});
      ASSERT_EQ(signed_up.status, 200);
      tokens.push_back(signed_up.body["token"]);
      ASSERT_EQ(call(service->port(), "POST", "/devices", tokens.back(), {{"deviceId", fmt::format("dev-{}", i)}}).status, 201);
      // The name is set on the service object, not by a request, so nothing has written it to disk
      // yet.
      service->accounts().set_display_name(email, fmt::format("Member {}", i));
    }
    // A request that saves the state again, with the names.
    ASSERT_EQ(call(service->port(), "POST", "/devices", tokens[0], {{"deviceId", "dev-0"}}).status, 200);
  }
  std::string text = tallowen::test::read_file(state_file());
  text[text.find("Member 4") + 2] = '\xff';
  tallowen::test::write_file(state_file(), text);

  // The first start meets the bad byte, and the second reads what the first wrote back. The second
  // must find nothing damaged, and the account must stay lost.
  for (int start_count = 0; start_count < 2; ++start_count) {
    log_.clear();
    auto service = start();
    for (int i = 0; i < 10; ++i) {
      const Answer devices = call(service->port(), "GET", "/devices", tokens[i]);
      if (i == 4) {
        // The token of the lost account finds no devices to list and gets 404, while the nine
        // others must be answered as before.
        EXPECT_EQ(devices.status, 404) << devices.body.dump();
        continue;
      }
      ASSERT_EQ(devices.status, 200) << i;
      ASSERT_EQ(devices.body["devices"].size(), 1u) << i;
      EXPECT_EQ(devices.body["devices"][0]["deviceId"], fmt::format("dev-{}", i));
    }
    if (start_count == 0) {
      EXPECT_THAT(log_, ::testing::Contains(HasSubstr("is damaged: 1 unreadable entr(ies) left out")));
    } else {
      EXPECT_THAT(log_, ::testing::Not(::testing::Contains(HasSubstr("damaged"))));
    }
  }
  // One copy after two starts shows that the first start wrote the repaired state back. Otherwise
  // the second would have set the file aside again.
  EXPECT_EQ(bad_copies(folder_.path() / "data").size(), 1u);
}

TEST_F(SavedData, ALaterDamageNeverReplacesAnEarlierCopy) {
  const std::filesystem::path data = folder_.path() / "data";
  std::filesystem::create_directories(data);
  // Both texts break off before any entry and are read at the same clock time, so both copies ask
  // for the same name. The second has to be given "-2" instead of overwriting the first.
  for (const std::string bytes : {"{\"version\": 1, \"accounts\": {\"accounts\": [", "{\"version\": 1, \"rooms\": [{"}) {
    tallowen::test::write_file(state_file(), bytes);
    start().reset();
  }
  const auto copies = bad_copies(data);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].filename().string(), "state.json.bad-20270115T080000Z");
  EXPECT_EQ(copies[1].filename().string(), "state.json.bad-20270115T080000Z-2");
  EXPECT_EQ(tallowen::test::read_file(copies[0]), "{\"version\": 1, \"accounts\": {\"accounts\": [");
  EXPECT_EQ(tallowen::test::read_file(copies[1]), "{\"version\": 1, \"rooms\": [{");
}

// The data folder on a file system of a few KiB, filled while the service runs.
TEST(FullDisk, AChangeIsAnsweredOnlyOnceSavedAndOneThatCannotBeIsUndone) {
  // Declared before the service so that it is destroyed after it: the service has let go of its
  // folder by the time the disk goes away.
  tallowen::test::SmallDisk disk(64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.why_not();
  ServiceOptions options;
  options.data_dir = disk.path() / "data";
  std::vector<std::string> log;
  options.log = [&log](std::string_view line) { log.emplace_back(line); };
  auto service = std::make_unique<AccountService>(options);
  ASSERT_TRUE(service->start());
  const Answer first = call(service->port(), "POST", "/auth/register", {}, {{"email", "ann@example.test"}, {"password", "correct horse"}});
  ASSERT_EQ(first.status, 200);
  // The bytes of the last good save. They are compared again once the refused changes are over.
  const std::string kept_file = tallowen::test::read_file(disk.path() / "data" / "state.json");

  // From here each save fails while reads still work, so a request succeeds or fails by whether it
  // has something to write.
  disk.fill();
  const Answer refused = call(service->port(), "POST", "/auth/register", {}, {{"email", "bea@example.test"}, {"password", "correct horse"}});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body["code"], "SAVE_FAILED");
  EXPECT_THAT(refused.body["error"].get<std::string>(), HasSubstr("No space left on device"));
  EXPECT_THAT(log, ::testing::Contains(HasSubstr("the change was undone")));
  // Nothing of the refused change stays: the address is free, its token unknown, the file as it was.
  EXPECT_EQ(call(service->port(), "GET", "/me", refused.body.value("token", "none")).status, 401);
  EXPECT_FALSE(signs_in(service->port(), "bea@example.test"));
  // A sign-in gives a token that must be kept: it is refused too; the earlier sign-in still holds.
  EXPECT_EQ(call(service->port(), "POST", "/auth/login", {}, {{"email", "ann@example.test"}, {"password", "correct horse"}}).status, 503);
  // Asking for the account writes nothing, so a full disk does not stop it.
  EXPECT_EQ(call(service->port(), "GET", "/me", first.body["token"]).status, 200);
  EXPECT_EQ(tallowen::test::read_file(disk.path() / "data" / "state.json"), kept_file);

  disk.free();
  // The same address can sign up now, which shows that the refused attempt did not leave it taken.
  EXPECT_EQ(call(service->port(), "POST", "/auth/register", {}, {{"email", "bea@example.test"}, {"password", "correct horse"}}).status, 200);
  service.reset();
  // A new service object has nothing in memory, so both sign-ins below rest on the file alone.
  service = std::make_unique<AccountService>(options);
  ASSERT_TRUE(service->start());
  EXPECT_TRUE(signs_in(service->port(), "ann@example.test"));
  EXPECT_TRUE(signs_in(service->port(), "bea@example.test"));
}

// A listening socket as systemd hands it over: TCP on 127.0.0.1 (a free port), or a Unix socket at `path`.
struct HandedSocket {
  // Owned by this struct and closed once in its destructor. A copy would close the same descriptor
  // twice, so it is passed around by unique_ptr.
  int fd = -1;
  uint16_t port = 0;
  std::filesystem::path path;
  ~HandedSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// Returns null if a system call fails; the struct made so far then closes whatever was opened.
// With listen set to false the socket is bound but takes no connections, which the refusal test
// needs.
std::unique_ptr<HandedSocket> listening_socket(const std::filesystem::path& path = {}, bool listen = true) {
  auto made = std::make_unique<HandedSocket>();
  made->path = path;
  if (path.empty()) {
    // Close-on-exec keeps the socket out of child processes it was not meant for. The one that
    // should have it gets it through pass_fd.
    made->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks a free one at bind, and getsockname writes it
    // back into the same struct.
    socklen_t length = sizeof bound;
    if (made->fd < 0 || ::bind(made->fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        ::getsockname(made->fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
      return nullptr;
    made->port = ntohs(bound.sin_port);
  } else {
    made->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit sun_path, 108 bytes on Linux with its closing zero, because snprintf
    // cuts a longer one. Keep the names below the temporary folder short.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (made->fd < 0 || ::bind(made->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return nullptr;
  }
  if (listen && ::listen(made->fd, 16) != 0) return nullptr;
  return made;
}

// The program in a user's session: HOME and XDG_RUNTIME_DIR below `home`, its output in <home>/service.log.
tallowen::Result<std::unique_ptr<tallowen::test::ChildProcess>> start_program(const std::filesystem::path& home,
                                                                            const std::string& arguments = {},
                                                                            std::optional<int> handed = std::nullopt) {
  // Returns as soon as the process is started, not when it serves, so callers wait with answers()
  // before the first request.
  const std::string program = tallowen::test::built_program("tallowen-account-service").string();
  std::filesystem::create_directories(home / "runtime");
  // The runtime folder of a session belongs to its user alone, so the mode is set outright and
  // does not depend on the umask.
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  tallowen::test::ChildProcess::Options options;
  options.set_env = {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", (home / "runtime").string()}};
  // XDG_DATA_HOME would override the data folder below HOME, and LISTEN_ values from the test's
  // own surroundings could pass for a socket handed over.
  options.unset_env = {"XDG_DATA_HOME", "LISTEN_PID", "LISTEN_FDS"};
  options.pass_fd = handed;
  // Started as systemd starts it on demand when a socket is handed over: LISTEN_PID naming it.
  const std::string activation = handed ? "export LISTEN_PID=$$ LISTEN_FDS=1; " : "";
  return tallowen::test::ChildProcess::spawn(
      {"/bin/sh", "-c", fmt::format("{}exec '{}' {} >>'{}' 2>&1", activation, program, arguments, (home / "service.log").string())},
      options);
}

// One request over the Unix socket.
Answer call_socket(const std::filesystem::path& socket, const std::string& method, const std::string& path,
                   const json& body = json::object()) {
  httplib::Client client(socket.string());
  client.set_address_family(AF_UNIX);
  client.set_read_timeout(10, 0);
  httplib::Result result = method == "GET" ? client.Get(path) : client.Post(path, body.dump(), "application/json");
  if (!result) return {};
  return {result->status, result->body.empty() ? json() : json::parse(result->body, nullptr, false)};
}

// Waits until the service answers a request (it starts on its own).
template <class Call>
bool answers(Call call_it) {
  // A thousand tries 10 ms apart, so about ten seconds of waiting at the least before giving up.
  // The request needs no token, and a connection refused while the program is starting counts as
  // status 0 and is tried again.
  for (int i = 0; i < 1000; ++i) {
    if (call_it("GET", "/universities?q=ox", json::object()).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Has to follow the XDG_RUNTIME_DIR that start_program sets, since the program puts its socket
// below that folder.
std::filesystem::path user_socket(const std::filesystem::path& home) {
  return home / "runtime" / "tallowen-account-service" / "service.sock";
}

TEST(LocalServiceProgram, ListensOnTheUsersOwnSocketAndTellsTheNewestCode) {
  tallowen::test::TempDir home;
  const auto socket = user_socket(home.path());
  const auto over_socket = [&](const std::string& method, const std::string& path, const json& body) {
    return call_socket(socket, method, path, body);
  };
  auto program = start_program(home.path());
  ASSERT_TRUE(program) << program.error();
  ASSERT_TRUE(answers(over_socket)) << tallowen::test::read_file(home.path() / "service.log");
  struct stat info {};
  ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(socket.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A second one for the same user stands aside.
  tallowen::test::TempDir elsewhere;
  // Given a data folder of its own, the second program shares just the socket with the first, so
  // the socket is what makes it end.
  auto second = start_program(home.path(), fmt::format("--data-dir '{}'", elsewhere.path().string()));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)->wait_for_exit(std::chrono::seconds(30)), 1);
  EXPECT_THAT(tallowen::test::read_file(home.path() / "service.log"), HasSubstr("a service already answers at"));

  // The user reads the newest code off this computer.
  const auto last_code = [&] {
    auto run = tallowen::platform::run_child(
        {{"/usr/bin/env", "-u", "XDG_DATA_HOME", fmt::format("HOME={}", home.path().string()),
          tallowen::test::built_program("tallowen-account-service").string(), "--last-code"},
         "", std::chrono::seconds(30)});
    return run ? std::make_pair(run->exit_code.value_or(-1), run->stdout_bytes) : std::make_pair(-1, run.error());
  };
  // Nobody has signed up yet, so there is no code to tell and the exit code is 1.
  EXPECT_EQ(last_code().first, 1);
  for (const char* email : {"first@example.test", "second@example.test"})
    ASSERT_EQ(over_socket("POST", "/auth/register", {{"email", email}, {"password", "correct horse"}}).status, 200);
  const auto [code, printed] = last_code();
  EXPECT_EQ(code, 0);
  EXPECT_THAT(printed, ::testing::MatchesRegex("[0-9]{6}  \\(for second@example.test, valid until [0-9]{2}:[0-9]{2}\\)\n"));
  EXPECT_THAT(tallowen::test::read_file(home.path() / "service.log"),
              HasSubstr(fmt::format("verification code for second@example.test: {}", printed.substr(0, 6))));

  // Ended, it takes its socket file with it.
  ASSERT_EQ(::kill((*program)->pid(), SIGTERM), 0);
  EXPECT_EQ((*program)->wait_for_exit(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
}

TEST(LocalServiceProgram, AnAnsweredSignUpSurvivesAKill) {
  tallowen::test::TempDir home;
  const auto socket = user_socket(home.path());
  const auto over_socket = [&](const std::string& method, const std::string& path, const json& body) {
    return call_socket(socket, method, path, body);
  };
  // Each round also starts over the socket file the killed program could not remove. A dead socket
  // must not stop the new one, unlike the live one that makes a second program stand aside.
  for (int round = 0; round < 3; ++round) {
    auto program = start_program(home.path());
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(answers(over_socket));
    const std::string email = fmt::format("round{}@example.test", round);
    ASSERT_EQ(over_socket("POST", "/auth/register", {{"email", email}, {"password", "correct horse"}}).status, 200);
    // SIGKILL cannot be caught, so no saving at exit can help: the account is on disk by the time
    // of the answer or it is lost.
    ASSERT_EQ(::kill((*program)->pid(), SIGKILL), 0);
    (*program)->wait_for_exit(std::chrono::seconds(30));
  }
  auto program = start_program(home.path());
  ASSERT_TRUE(program) << program.error();
  ASSERT_TRUE(answers(over_socket));
  // All three are checked at the end, so a round that dropped the accounts of earlier rounds would
  // be noticed.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(over_socket("POST", "/auth/login", {{"email", fmt::format("round{}@example.test", round)}, {"password", "correct horse"}}).status,
              200);
  }
}

TEST(LocalServiceProgram, ServesTheSocketsSystemdHandsOverAndKeepsItsDataInTheUsersFolder) {
  tallowen::test::TempDir home;
  auto tcp = listening_socket();
  ASSERT_TRUE(tcp);
  {
    // The program gets the test's listening socket, so the port is known before it starts and no
    // port argument is needed.
    auto program = start_program(home.path(), "", tcp->fd);
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(answers([&](const std::string& method, const std::string& path, const json& body) {
      return call(tcp->port, method, path, {}, body);
    }));
    EXPECT_EQ(call(tcp->port, "POST", "/auth/register", {}, {{"email", "ed@example.test"}, {"password", "correct horse"}}).status, 200);
    ASSERT_EQ(::kill((*program)->pid(), SIGTERM), 0);
    EXPECT_EQ((*program)->wait_for_exit(std::chrono::seconds(30)), 0);
  }
  // With XDG_DATA_HOME unset, the data goes to .local/share below HOME, the default of the XDG
  // base directory rules.
  EXPECT_TRUE(std::filesystem::is_regular_file(home.path() / ".local" / "share" / "tallowen-account-service" / "state.json"));

  // The unit's own form: a Unix socket. Started again on demand, the service still knows the account, and the
  // socket (systemd's) stays after it ends.
  const std::filesystem::path path = home.path() / "handed.sock";
  auto unix_socket = listening_socket(path);
  ASSERT_TRUE(unix_socket);
  auto program = start_program(home.path(), "", unix_socket->fd);
  ASSERT_TRUE(program) << program.error();
  const auto over_socket = [&](const std::string& method, const std::string& target, const json& body) {
    return call_socket(path, method, target, body);
  };
  ASSERT_TRUE(answers(over_socket));
  // The account was made over TCP in the first run. It is found again because both runs have the
  // same HOME, whichever socket they serve.
  EXPECT_EQ(over_socket("POST", "/auth/login", {{"email", "ed@example.test"}, {"password", "correct horse"}}).status, 200);
  ASSERT_EQ(::kill((*program)->pid(), SIGTERM), 0);
  EXPECT_EQ((*program)->wait_for_exit(std::chrono::seconds(30)), 0);
  // The opposite of the socket the program makes for itself: this file was there before it
  // started, so it must leave it when it ends.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

// A socket that does not listen is not one to serve: the program ends.
TEST(LocalServiceProgram, RefusesASocketThatDoesNotListen) {
  tallowen::test::TempDir home;
  // Bound but never set to listen, so the program has to check the socket's state and not just
  // that a descriptor was handed over.
  auto idle = listening_socket({}, false);
  ASSERT_TRUE(idle);
  auto program = start_program(home.path(), "--in-memory", idle->fd);
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ((*program)->wait_for_exit(std::chrono::seconds(30)), 1);
  EXPECT_THAT(tallowen::test::read_file(home.path() / "service.log"), HasSubstr("the socket does not listen"));
}

// A state file its user cannot read is moved aside, and the service starts.
TEST(LocalServiceProgram, StartsBesideAStateFileItCannotRead) {
  const auto setpriv = tallowen::test::find_program("setpriv");
  // The program has to run as another user here, because root can open a file whatever its mode,
  // and the case would not arise.
  if (!setpriv) GTEST_SKIP() << "setpriv is not installed (Debian package util-linux)";
  tallowen::test::TempDir home;
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  const std::filesystem::path data = home.path() / "data";
  std::filesystem::create_directories(data);
  tallowen::test::write_file(data / "state.json", "{\"version\": 1}");
  // The folder must belong to that user as well: renaming a file takes write permission on its
  // folder, not on the file. This is what allows an unreadable file to be moved aside.
  for (const auto& path : {home.path(), data, data / "state.json"})
    ASSERT_EQ(::chown(path.c_str(), tallowen::test::kNobody, tallowen::test::kNobody), 0);
  // With mode 0 even the file's owner is refused when opening it.
  ASSERT_EQ(::chmod((data / "state.json").c_str(), 0), 0);
  const std::string program = tallowen::test::built_program("tallowen-account-service").string();
  tallowen::test::ChildProcess::Options options;
  options.set_env = {{"HOME", home.path().string()}, {"XDG_RUNTIME_DIR", (home.path() / "runtime").string()}};
  // The runtime folder is made by the shell after the change of user, so it belongs to the user
  // the service runs as and is open to that user alone.
  auto as_nobody = tallowen::test::ChildProcess::spawn(
      {setpriv->string(), "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
       fmt::format("mkdir -m 700 '{0}/runtime' && exec '{1}' --data-dir '{2}' >'{0}/service.log' 2>&1",
                   home.path().string(), program, data.string())},
      options);
  ASSERT_TRUE(as_nobody) << as_nobody.error();
  const auto socket = user_socket(home.path());
  ASSERT_TRUE(answers([&](const std::string& method, const std::string& path, const json& body) {
    return call_socket(socket, method, path, body);
  })) << tallowen::test::read_file(home.path() / "service.log");
  EXPECT_THAT(tallowen::test::read_file(home.path() / "service.log"),
              HasSubstr("state.json cannot be opened: Permission denied (os error 13): moved aside to"));
  // The file was set aside by its name alone, as its contents could not be read to make a copy.
  EXPECT_EQ(bad_copies(data).size(), 1u);
}

}  // namespace
