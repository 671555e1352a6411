/*
 * Drives apply_site_block and push_app_enforcement against a scripted blocker service, a hosts
 * file under a temporary root, or neither, and checks the orders sent, the hosts text, the log and
 * the notices. apply_site_block works out the union of the running sessions' sites, asks the
 * service, turns to the hosts file when that fails, and records a success in applied_sites.
 * push_app_enforcement sends one order per session and keeps a refusal in refused_orders. Tests
 * call them repeatedly on the same SessionInner, because what it remembers between passes decides
 * whether a pass sends or logs again.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "blocking/hosts.hpp"
#include "platform/dns_cache.hpp"
#include "integration/session/session_env.hpp"
#include "runtime/notice_texts.hpp"
#include "runtime/notification_inbox.hpp"
#include "store/kv.hpp"
#include "support/fake_blocker_service.hpp"
#include "support/other_user.hpp"
#include "support/small_disk.hpp"
#include "session/site_block.hpp"
#include "session/order_push.hpp"

namespace {

using namespace tallowen::session;
using tallowen::records::AppEnforceEntry;
using tallowen::records::Request;
using tallowen::platform::LogLevel;
using tallowen::test::FakeBlockerService;
using tallowen::test::kSessionStart;
using tallowen::test::make_session;
namespace request = tallowen::records::request;

constexpr std::string_view kFailedLine =
    "site block FAILED — sites NOT blocked (install the Tallowen service or run elevated): ";
// The hosts file is made a folder here (the tests run as root): a line of its own names that cause.
std::string folder_line(const std::filesystem::path& hosts) {
  return "site block: the hosts file cannot be written: " + hosts.string() + " is a folder, not a file";
}
// Without a FakeBlockerService nothing has created the socket, so connecting fails with ENOENT,
// which is 2.
const std::string kNoServiceText = "blocker service unreachable: No such file or directory (os error 2)";

class SiteBlock : public tallowen::test::SessionTest {
 protected:
  // These lists hold the lines of the session target alone; lines logged under another one, such
  // as "tallowen::blocking", must be asked for by that name.
  std::vector<std::string> info() const { return log_.messages(LogLevel::info, kTarget); }
  std::vector<std::string> errors() const { return log_.messages(LogLevel::error, kTarget); }
  std::vector<std::string> warnings() const { return log_.messages(LogLevel::warn, kTarget); }
  std::string hosts_text() const { return tallowen::test::read_file(hosts_file()); }
};

TEST_F(SiteBlock, TheFirstPassAfterAStartClearsAndLaterOnesSendNothing) {
  FakeBlockerService service(tallowen::platform::blocker_pipe_path());
  SessionInner inner;
  // A fresh SessionInner holds kReconcileOnBoot in applied_sites, which differs from the empty
  // union, so the first pass sends Clear even without a session and would lift a block left from
  // an earlier run. After that, applied_sites is empty and equals the union, so the second pass
  // has nothing to send.
  apply_site_block(inner);
  apply_site_block(inner);
  EXPECT_EQ(service.requests(), std::vector<Request>{request::Clear{}});
  EXPECT_TRUE(inner.applied_sites.empty());
  EXPECT_EQ(info(), std::vector<std::string>{"site block cleared (no running session blocks a site)"});

  push_app_enforcement(app_, inner);  // no session: still an (empty) SetApps
  EXPECT_EQ(service.requests().back(), Request(request::SetApps{}));
}

TEST_F(SiteBlock, TheUnionIsSortedAndCountsASiteOnce) {
  FakeBlockerService service(tallowen::platform::blocker_pipe_path());
  SessionInner inner;
  inner.sessions = {make_session("A", 600, {}, {"youtube.com", "reddit.com"}),
                    make_session("B", 600, {}, {"youtube.com"}, kSessionStart + 1)};
  apply_site_block(inner);
  const std::vector<std::string> expected{"reddit.com", "youtube.com"};
  // The input order is youtube.com, reddit.com, youtube.com. Sorting and dropping the repeat
  // leaves two names, and the same list goes to the service and into applied_sites.
  EXPECT_EQ(service.requests(), std::vector<Request>{request::Apply{expected}});
  EXPECT_EQ(inner.applied_sites, expected);
  EXPECT_EQ(info(), std::vector<std::string>{"site block: 2 domain(s) blocked (union)"});
}

TEST_F(SiteBlock, APausedSessionLeavesTheUnionAndIsOrderedFromItsBreaksEnd) {
  FakeBlockerService service(tallowen::platform::blocker_pipe_path());
  SessionInner inner;
  inner.sessions = {make_session("A", 600, {}, {"youtube.com"}),
                    make_session("B", 1500, {"game.exe"}, {"reddit.com"}, kSessionStart + 1)};
  apply_site_block(inner);

  // This reference into the vector holds only as long as no session is added or removed.
  ActiveSession& paused = inner.sessions[1];
  paused.phase = SessionPhase::on_break;
  paused.frozen_remain_seconds = 900;
  paused.break_ends_at_ms = kSessionStart + 600'000;
  apply_site_block(inner);
  push_app_enforcement(app_, inner);

  const std::vector<Request> sent = service.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], Request(request::Apply{{"reddit.com", "youtube.com"}}));
  EXPECT_EQ(sent[1], Request(request::Apply{{"youtube.com"}}));
  // The running session has 0 as its beginning and ends 600 s after its start. The paused one
  // begins when its break ends, at +600'000 ms, and runs for its frozen 900 s, so it ends at
  // +1'500'000 ms. Its site is therefore missing from the union now but already ordered for later.
  EXPECT_EQ(sent[2], Request(request::SetApps{{
                         AppEnforceEntry{{}, {"youtube.com"}, 0, kSessionStart + 600'000, kSessionStart, false},
                         AppEnforceEntry{{"game.exe"}, {"reddit.com"}, kSessionStart + 600'000,
                                         kSessionStart + 600'000 + 900'000, kSessionStart + 1, false},
                     }}));
}

TEST_F(SiteBlock, AppliedSitesChangeOnlyOnSuccess) {
  // Closes the local way as well, so a refusal by the service leaves the pass with no success at
  // all.
  hosts_not_writable();
  FakeBlockerService service(tallowen::platform::blocker_pipe_path());
  service.script([](const Request&) { return FakeBlockerService::err("store is full"); });
  SessionInner inner;
  inner.sessions = {make_session("A", 600, {}, {"youtube.com"})};
  apply_site_block(inner);
  apply_site_block(inner);
  // The starting mark survives both failures. Had the union been stored here, the next pass would
  // take it for applied and never ask again.
  EXPECT_EQ(inner.applied_sites, std::vector<std::string>{std::string(kReconcileOnBoot)});
  // The service is asked on every pass; the same failure is logged once.
  EXPECT_EQ(errors(), (std::vector<std::string>{std::string(kFailedLine) + "store is full", folder_line(hosts_file())}));
  EXPECT_EQ(service.requests().size(), 2u);

  service.script([](const Request&) { return FakeBlockerService::ok(); });
  apply_site_block(inner);
  apply_site_block(inner);
  EXPECT_EQ(inner.applied_sites, std::vector<std::string>{"youtube.com"});
  // Two refused requests and one accepted make three; the fourth pass finds the union already
  // applied and stays silent.
  EXPECT_EQ(service.requests().size(), 3u);
}

TEST_F(SiteBlock, WithoutTheServiceAWritableHostsFileTakesTheBlockOnce) {
  // Each flush of the resolver cache leaves a mark.
  const std::filesystem::path flushed = root() / "flushed";
  tallowen::platform::set_dns_flush_command(std::vector<std::string>{"/usr/bin/touch", flushed.string()});
  // The flush command is set through a free function and outlives the fixture, so a guard puts the
  // default back however the test ends.
  struct RestoreFlush {
    ~RestoreFlush() { tallowen::platform::set_dns_flush_command(std::nullopt); }
  } restore_flush;

  tallowen::test::write_file(hosts_file(), "127.0.0.1 localhost\n");
  SessionInner inner;
  inner.sessions = {make_session("A", 600, {}, {"youtube.com"})};
  apply_site_block(inner);
  EXPECT_TRUE(std::filesystem::exists(flushed));
  // The mark is removed so that a later flush can be told from this one.
  std::filesystem::remove(flushed);
  const std::string written = hosts_text();
  EXPECT_TRUE(written.starts_with("127.0.0.1 localhost\n"));
  EXPECT_NE(written.find(tallowen::blocking::BEGIN_MARKER), std::string::npos);
  EXPECT_NE(written.find("0.0.0.0 www.youtube.com"), std::string::npos);
  EXPECT_EQ(inner.applied_sites, std::vector<std::string>{"youtube.com"});

  // Later passes with the same union leave the file alone, even when it changed meanwhile.
  tallowen::test::write_file(hosts_file(), "# edited\n");
  // The pass compares the union with applied_sites, not with the text of the file, so the edit
  // goes unnoticed.
  apply_site_block(inner);
  EXPECT_EQ(hosts_text(), "# edited\n");
  EXPECT_FALSE(std::filesystem::exists(flushed));
  EXPECT_EQ(info(), std::vector<std::string>{"site block: 1 domain(s) blocked (union)"});

  // Puts the block back in place of the edit, so that clearing has a marked section to take out
  // and must restore the original text exactly.
  tallowen::test::write_file(hosts_file(), written);
  inner.sessions.clear();
  apply_site_block(inner);
  EXPECT_EQ(hosts_text(), "127.0.0.1 localhost\n");
  EXPECT_TRUE(std::filesystem::exists(flushed));
  EXPECT_TRUE(inner.applied_sites.empty());
  EXPECT_EQ(info().back(), "site block cleared (no running session blocks a site)");
}

TEST_F(SiteBlock, WithNeitherServiceNorHostsFileTheFailureIsLoggedOnce) {
  hosts_not_writable();
  SessionInner inner;
  inner.sessions = {make_session("A", 600, {}, {"youtube.com"})};
  for (int pass = 0; pass < 40; ++pass) apply_site_block(inner);
  EXPECT_EQ(errors(), (std::vector<std::string>{std::string(kFailedLine) + kNoServiceText, folder_line(hosts_file())}));

  inner.sessions.clear();
  apply_site_block(inner);
  apply_site_block(inner);
  // A failed clear has its own wording and is a warning, where a failed block is an error. The
  // second pass adds no lines.
  EXPECT_EQ(warnings(), (std::vector<std::string>{"site block clear failed: blocker service unreachable and app not "
                                                  "elevated",
                                                  folder_line(hosts_file())}));
  // Still the starting mark, not an empty list: the clear remains owed and later passes will try
  // it again.
  EXPECT_EQ(inner.applied_sites, std::vector<std::string>{std::string(kReconcileOnBoot)});

  push_app_enforcement(app_, inner);
  // A service that cannot be reached is logged at debug level here; a refusal by a running service
  // is a warning.
  EXPECT_EQ(log_.messages(LogLevel::debug, kTarget),
            std::vector<std::string>{"push app enforcement to blocker service failed (service down?): " +
                                     kNoServiceText});
}

// Not root, with the service gone and a hosts file of root's: the line advises the service or elevation, with the
// service client's text, once.
TEST_F(SiteBlock, WithoutTheServiceOrTheRightsTheLineAdvisesTheServiceOrElevation) {
  tallowen::test::write_file(hosts_file(), "127.0.0.1 localhost\n");
  // The other user must be able to enter the root to find the hosts file, but gets no right to
  // write, so the pass fails on writing and not on reaching the file.
  std::filesystem::permissions(root(), std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  SessionInner inner;
  inner.sessions = {make_session("A", 600, {}, {"youtube.com"})};
  // The child's captured log stays in its own memory, so its lines come back through a pipe.
  int logged[2];
  ASSERT_EQ(::pipe(logged), 0);
  const pid_t child = tallowen::test::start_as(tallowen::test::kNobody, [&] {
    for (int pass = 0; pass < 3; ++pass) apply_site_block(inner);
    std::string lines;
    for (const std::string& line : errors()) lines += line + "\n";
    // A short write gives exit code 1, so lost lines cannot pass for a quiet log.
    return ::write(logged[1], lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()) ? 0 : 1;
  });
  ::close(logged[1]);
  std::string lines;
  char buffer[4096];
  // read returns 0 only when no write end is open any more, which is why the parent has closed its
  // own; otherwise this loop would wait forever. Reading until then comes before waiting for the
  // child, so the child cannot get stuck on a full pipe.
  for (ssize_t got; (got = ::read(logged[0], buffer, sizeof buffer)) > 0;) lines.append(buffer, static_cast<std::size_t>(got));
  ::close(logged[0]);
  EXPECT_EQ(tallowen::test::exit_code(child), 0);
  // One line for three passes, and no second line about the hosts file: missing rights are covered
  // by the advice in the first.
  EXPECT_EQ(lines, std::string(kFailedLine) + kNoServiceText + "\n");
  EXPECT_EQ(hosts_text(), "127.0.0.1 localhost\n");
}

TEST_F(SiteBlock, ARefusalIsLoggedAndShownOnceUntilTheServiceAcceptsTheOrdersAgain) {
  // Fixes the locale so that the English texts expected below do not depend on the machine.
  environment_.set("LC_ALL", "C.UTF-8");
  {
    // The lock lives for this block only. The inbox helper below takes it anew on each call, and
    // the pushes need the same database to store their notice.
    const tallowen::store::DbLock lock = tallowen::store::lock_db(db());
    ASSERT_TRUE(tallowen::store::save_account_row(lock.connection(), "user-1", "one@example.test"));
  }
  const auto inbox = [&] {
    const tallowen::store::DbLock lock = tallowen::store::lock_db(db());
    return tallowen::runtime::inbox_load(lock.connection(), "user-1").items;
  };
  FakeBlockerService service(tallowen::platform::blocker_pipe_path());
  bool refuse = true;
  // The script reads refuse by reference, so changing the variable changes the answers without a
  // new script.
  service.script([&](const Request&) {
    return refuse ? FakeBlockerService::err("site blocks are for the person at this computer")
                  : FakeBlockerService::ok();
  });
  SessionInner inner;
  inner.sessions = {make_session("A", 600, {"game.exe"}, {"youtube.com"})};
  const std::string warning = "the blocker service refused the sessions' orders: site blocks are for the person at "
                              "this computer";
  for (int push = 0; push < 3; ++push) push_app_enforcement(app_, inner);
  EXPECT_EQ(warnings(), std::vector<std::string>{warning});
  ASSERT_EQ(shell_.notifications().size(), 1u);
  EXPECT_EQ(shell_.notifications()[0].title, "Blocks refused by the blocker service");
  EXPECT_EQ(shell_.notifications()[0].body,
            "The blocker service refused your sessions' blocks: \u201csite blocks are for the person at this "
            "computer\u201d. Some programs or sites may not be blocked.");
  ASSERT_EQ(inbox().size(), 1u);
  EXPECT_EQ(inbox()[0].title, "Blocks refused by the blocker service");
  EXPECT_EQ(inbox()[0].severity, "warning");

  // Accepted, then refused again: shown again.
  refuse = false;
  push_app_enforcement(app_, inner);
  // Acceptance empties refused_orders. That lets the same refusal text count as new the next time;
  // without it the second refusal would stay silent.
  EXPECT_FALSE(inner.refused_orders.has_value());
  refuse = true;
  clock_->advance_ms(1'000);
  push_app_enforcement(app_, inner);
  EXPECT_EQ(warnings().size(), 2u);
  EXPECT_EQ(shell_.notifications().size(), 2u);
  EXPECT_EQ(inbox().size(), 2u);
}

TEST_F(SiteBlock, TheRefusalReadsInTheInterfaceLanguage) {
  ASSERT_TRUE(tallowen::runtime::store_interface_language(app_, "fr"));
  FakeBlockerService service(tallowen::platform::blocker_pipe_path());
  service.script(
      [](const Request&) { return FakeBlockerService::err("orders refused: more than 64 orders of one user"); });
  SessionInner inner;
  inner.sessions = {make_session("A", 600, {"game.exe"}, {})};
  push_app_enforcement(app_, inner);
  ASSERT_EQ(shell_.notifications().size(), 1u);
  // This reason gets the stronger notice, that nothing is blocked, where the refusal in the test
  // before says only that some things may not be. The service's own words are quoted untranslated
  // inside the French sentence.
  EXPECT_EQ(shell_.notifications()[0].title, "Rien n’est bloqué");
  EXPECT_EQ(shell_.notifications()[0].body,
            "Le service de blocage a refusé en bloc les blocages de tes sessions\u00a0: «\u00a0orders refused: more than "
            "64 orders of one user\u00a0». Aucun de leurs programmes ni de leurs sites n’est bloqué.");
}

// Sessions asking together for more sites than one person may block: the notice counts the sites they asked for
// (each once) and says that nothing of them is blocked.
TEST_F(SiteBlock, AnOrderOverTheSiteLimitSaysNothingIsBlockedAndHowManySitesWereAsked) {
  FakeBlockerService service(tallowen::platform::blocker_pipe_path());
  service.script(
      [](const Request&) { return FakeBlockerService::err("orders refused: more than 2048 sites of one user"); });
  std::vector<std::string> first;
  std::vector<std::string> second;
  // The first list holds site0 to site1499, 1500 names; the second site1000 to site2048, 1049
  // names. They share 500, so the union is 1500 + 1049 - 500 = 2049, just one over the limit.
  // Adding up the lists would give 2,549 in the notice instead.
  for (int i = 0; i < 1'500; ++i) first.push_back(fmt::format("site{}.example.com", i));
  for (int i = 1'000; i < 2'049; ++i) second.push_back(fmt::format("site{}.example.com", i));
  SessionInner inner;
  inner.sessions = {make_session("A", 600, {"game.exe"}, first), make_session("B", 600, {}, second, kSessionStart + 1)};
  push_app_enforcement(app_, inner);
  ASSERT_EQ(shell_.notifications().size(), 1u);
  EXPECT_EQ(shell_.notifications()[0].title, "Nothing is blocked: too many sites");
  EXPECT_EQ(shell_.notifications()[0].body,
            "Your sessions ask to block 2,049 sites, more than the 2,048 one person can block at once, so the blocker "
            "service refused them whole: none of their programs or sites is blocked. Remove sites, or split the list and "
            "block its parts at different times.");
}

// A UTF-16 hosts file is left alone until the blocked sites change, and a line of its own says so.
TEST_F(SiteBlock, AUtf16HostsFileIsTriedOncePerUnionWithItsOwnAdvice) {
  // The bytes FF FE mark little-endian UTF-16, and "1" and "2" follow as two bytes each. The
  // length is given because the text contains zero bytes, at which a plain literal would end. The
  // literal is split so that the digits are not read as part of the escapes before them.
  const std::string utf16("\xff\xfe" "1\0" "2\0", 6);
  tallowen::test::write_file(hosts_file(), utf16);
  SessionInner inner;
  inner.sessions = {make_session("A", 600, {}, {"youtube.com"})};
  for (int pass = 0; pass < 5; ++pass) {
    apply_site_block(inner);
    // Two minutes are more than the longest pause of 60 s between local writes, so the passing of
    // time alone is shown not to bring a new try.
    clock_->advance_ms(120'000);
  }
  const std::string line = std::string(kFailedLine) + tallowen::blocking::HostsError::utf16().text();
  const std::string note = "site block: the hosts file is not written again until the blocked sites change";
  EXPECT_EQ(errors(), (std::vector<std::string>{line, note}));
  EXPECT_EQ(inner.applied_sites, std::vector<std::string>{std::string(kReconcileOnBoot)});

  // Another union is tried (and reported) again; a file saved as UTF-8 then takes the block.
  inner.sessions.push_back(make_session("B", 600, {}, {"news.com"}, kSessionStart + 1));
  apply_site_block(inner);
  EXPECT_EQ(errors(), (std::vector<std::string>{line, note, line, note}));
  tallowen::test::write_file(hosts_file(), "127.0.0.1 localhost\n");
  // Back to the union that failed first. It is tried again because it differs from the last one
  // tried, which included news.com.
  inner.sessions.pop_back();
  apply_site_block(inner);
  EXPECT_EQ(inner.applied_sites, std::vector<std::string>{"youtube.com"});
  EXPECT_NE(hosts_text().find("0.0.0.0 youtube.com"), std::string::npos);
}

// A local write that fails (here: the hosts file on a full disk) waits 1, 2, 4, ... and at most 60 s before the
// next one, and says so once.
TEST_F(SiteBlock, AFailingLocalWriteBacksOffLikeTheService) {
  tallowen::test::SmallDisk disk(256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why_not();
  // Moves the system root to the small disk, so the fixture's hosts_file() and hosts_text() do not
  // apply in this test and the path is built by hand.
  environment_.set("TALLOWEN_SYSROOT", disk.path().string());
  const std::filesystem::path hosts = disk.path() / "etc" / "hosts";
  tallowen::test::write_file(hosts, "127.0.0.1 localhost\n");
  disk.fill();

  // More sites than one page of the file holds, so that no write fits in the space the file already has.
  std::vector<std::string> sites;
  for (int n = 0; n < 60; ++n) sites.push_back("site" + std::to_string(n) + ".test");
  SessionInner inner;
  inner.sessions = {make_session("A", 600, {}, sites)};
  // A failed local write logs a warning under the blocking target, so a growing count marks the
  // passes that really tried to write.
  const auto local_attempts = [&] { return log_.messages(LogLevel::warn, "tallowen::blocking").size(); };
  std::vector<int64_t> attempts_at;
  for (int64_t second = 0; second <= 200; ++second) {
    const std::size_t before = local_attempts();
    apply_site_block(inner);
    if (local_attempts() != before) attempts_at.push_back(second);
    clock_->advance_ms(1000);
  }
  // The pauses are 1, 2, 4, 8, 16 and 32 s, which leads from 0 to 63. The next would be 64 but is
  // held to 60, giving 123 and then 183; the one after, at 243, lies beyond the loop.
  EXPECT_EQ(attempts_at, (std::vector<int64_t>{0, 1, 3, 7, 15, 31, 63, 123, 183}));
  ASSERT_EQ(errors().size(), 2u);
  EXPECT_TRUE(errors()[0].starts_with(std::string(kFailedLine) + "io: ")) << errors()[0];
  EXPECT_EQ(errors()[1], "site block: the hosts file is written again after a growing pause");
  // The failed writes left the old text whole.
  EXPECT_EQ(tallowen::test::read_file(hosts), "127.0.0.1 localhost\n");

  // Space returns: the next try after the pause takes the block.
  disk.free();
  // The loop left the clock at 201 s and the next try is due at 243; 60 s more make 261, past the
  // pause.
  clock_->advance_ms(60'000);
  apply_site_block(inner);
  EXPECT_EQ(inner.applied_sites.size(), 60u);
}

TEST_F(SiteBlock, BlockingIsAvailableThroughTheServiceOrTheHostsFile) {
  hosts_not_writable();
  EXPECT_FALSE(site_blocking_available());
  {
    FakeBlockerService service(tallowen::platform::blocker_pipe_path());
    EXPECT_TRUE(site_blocking_available());
    // The question is put as a Ping, which changes no block.
    EXPECT_EQ(service.requests(), std::vector<Request>{request::Ping{}});
    service.script([](const Request&) { return FakeBlockerService::err("no"); });
    // A service that answers with an error does not count as available, even though it can be
    // reached.
    EXPECT_FALSE(site_blocking_available());
  }
  // The folder has to go before a file can take its name. The service ended with the block above,
  // so the last answer rests on the hosts file alone, and an empty one is enough.
  std::filesystem::remove(hosts_file());
  tallowen::test::write_file(hosts_file(), "");
  EXPECT_TRUE(site_blocking_available());
}

}  // namespace
