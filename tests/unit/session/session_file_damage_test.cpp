// One damaged byte anywhere in session.json costs at most the session it falls in: every session whose bytes are
// intact is read back, and every session lost is said.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "session/session.hpp"
#include "session/session_file.hpp"
#include "support/byte_damage.hpp"

namespace tallowen::session {
namespace {

// Ten sessions as the engine keeps them: breaks, a study room, a schedule block, a pending focus event and an
// identity among them, and names with quotes and braces.
std::vector<ActiveSession> ten_sessions() {
  std::vector<ActiveSession> sessions;
  for (uint64_t n = 0; n < 10; ++n) {
    ActiveSession session;
    session.name = n == 4 ? "Deep \"work\" {x}, [y]: z\\" : "Session " + std::to_string(n);
    session.total_seconds = 1500 + static_cast<uint32_t>(n);
    session.executables = {"game" + std::to_string(n) + ".exe"};
    session.sites = {"site" + std::to_string(n) + ".com"};
    session.hard_lock = n % 2 == 0;
    session.breaks_on = n == 3;
    session.break_len_seconds = 300;
    session.break_every_seconds = 1200;
    session.phase = n == 3 ? SessionPhase::on_break : n == 6 ? SessionPhase::completed : SessionPhase::running;
    session.started_at_ms = 1'768'800'000'000 + n;
    session.ends_at_ms = session.started_at_ms + 1'500'000;
    session.frozen_remain_seconds = 900;
    session.break_ends_at_ms = n == 3 ? session.started_at_ms + 600'000 : 0;
    if (n == 5) session.origin_event_id = "block-5";
    if (n == 8) {
      session.friend_focus_room_id = "room-8";
      session.friend_focus_starts_at_ms = session.started_at_ms;
      session.friend_focus_ends_at_ms = session.ends_at_ms;
    }
    if (n == 6) {
      session.pending_event = records::FocusEventInput{session.name, session.started_at_ms, session.ends_at_ms,
                                                       1506, true, true, 3, 1500, 2};
    }
    if (n % 3 == 1) session.event_identity = records::EventIdentity{"user-1", "device-1", "win-" + std::to_string(n)};
    sessions.push_back(std::move(session));
  }
  return sessions;
}

struct Sweep {
  std::string text;
  std::vector<std::string> sessions;  // each session's own bytes
  std::vector<std::pair<std::size_t, std::size_t>> spans;
};

Sweep ten_session_file() {
  const std::vector<ActiveSession> sessions = ten_sessions();
  Sweep sweep{records::serialize_session_list(sessions), {}, {}};
  std::size_t from = 0;
  for (const ActiveSession& session : sessions) {
    sweep.sessions.push_back(records::write_text(session));
    const std::size_t begin = sweep.text.find(sweep.sessions.back(), from);
    sweep.spans.emplace_back(begin, begin + sweep.sessions.back().size());
    from = sweep.spans.back().second;
  }
  return sweep;
}

struct Outcome {
  std::size_t intact = 0;
  std::vector<std::size_t> missing;
  bool counted = true;
};

Outcome read_back(const Sweep& sweep, const tallowen::test::ByteDamage& damage) {
  const SessionFileContent content = read_session_file_text(damage.text);
  std::vector<std::string> read;
  for (const ActiveSession& session : content.sessions) read.push_back(records::write_text(session));
  Outcome outcome;
  auto next = read.begin();
  for (std::size_t i = 0; i < sweep.sessions.size(); ++i) {
    if (!damage.leaves_intact(sweep.spans[i].first, sweep.spans[i].second)) continue;
    ++outcome.intact;
    const auto found = std::find(next, read.end(), sweep.sessions[i]);
    if (found == read.end()) outcome.missing.push_back(i);
    else next = found + 1;
  }
  const auto lost = static_cast<std::size_t>(std::count_if(content.left_out.begin(), content.left_out.end(),
                                                           [](const std::string& line) { return line.starts_with("session "); }));
  if (damage.exact_count()) outcome.counted = read.size() + lost == sweep.sessions.size();
  return outcome;
}

TEST(SessionFileDamage, EachByteDamagedInTurnKeepsEveryIntactSessionAndSaysTheLostOne) {
  const Sweep sweep = ten_session_file();
  ASSERT_EQ(read_session_file_text(sweep.text).sessions.size(), 10u);
  std::size_t damages = 0;
  std::size_t intact = 0;
  tallowen::test::for_each_byte_damage(sweep.text, [&](const tallowen::test::ByteDamage& damage) {
    const Outcome outcome = read_back(sweep, damage);
    ++damages;
    intact += outcome.intact;
    EXPECT_TRUE(outcome.missing.empty()) << damage.describe()
                                         << ": intact session " << outcome.missing.front() << " lost";
    EXPECT_TRUE(outcome.counted) << damage.describe()
                                 << ": the sessions read and said lost do not make ten";
  });
  std::cout << "session.json of " << sweep.text.size() << " bytes: " << damages << " damaged files (each byte in turn), " << intact
            << " intact sessions, all read back\n";
}

TEST(SessionFileDamage, FiftyFilesWithOneRandomByteEachLoseNoIntactSession) {
  const Sweep sweep = ten_session_file();
  std::size_t intact = 0;
  std::size_t lost = 0;
  std::size_t files_losing = 0;
  tallowen::test::for_each_random_byte_damage(sweep.text, 50, [&](const tallowen::test::ByteDamage& damage) {
    const Outcome outcome = read_back(sweep, damage);
    intact += outcome.intact;
    lost += outcome.missing.size();
    files_losing += outcome.missing.empty() ? 0 : 1;
    EXPECT_TRUE(outcome.counted) << damage.describe();
  });
  std::cout << "50 session files, one random byte each: " << lost << " of " << intact << " intact sessions lost, "
            << files_losing << " files lost an intact session\n";
  EXPECT_EQ(lost, 0u);
}

}  // namespace
}  // namespace tallowen::session
