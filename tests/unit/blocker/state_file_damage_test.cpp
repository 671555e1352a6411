// One damaged byte anywhere in the service's state file costs at most the order it falls in: every order whose
// bytes are intact is read back, and every order lost is counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bin/tallowen-blocker/enforcement_store.hpp"
#include "support/byte_damage.hpp"

namespace tallowen::blocker {
namespace {

using tallowen::records::AppEnforceEntry;
using tallowen::records::kNoEndMs;

// Ten hard locks as users send them: names with quotes, braces, backslashes and other scripts among them.
std::vector<AppEnforceEntry> ten_locks() {
  std::vector<AppEnforceEntry> orders;
  for (uint64_t n = 0; n < 10; ++n) {
    AppEnforceEntry order{{"game" + std::to_string(n) + ".exe"}, {"site" + std::to_string(n) + ".com"},
                          1'768'800'000'000 + n, 1'768'900'000'000 + n * 1000, 1'768'800'000'000 + n, true};
    if (n % 3 == 0) order.uid = static_cast<uint32_t>(1000 + n);
    if (n == 2) order.executables.push_back("a \"quoted\" {name}, [x]:y\\z.exe");
    if (n == 5) order.sites.push_back("b\xC3\xA4r.de");
    if (n == 7) order.until_ms = kNoEndMs;
    orders.push_back(std::move(order));
  }
  return orders;
}

struct Sweep {
  std::string text;
  std::vector<AppEnforceEntry> orders;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // where each order's bytes lie in the text
};

Sweep ten_lock_file() {
  Sweep sweep{tallowen::records::write_text(EnforceFile{EnforceFile::kEnforceFileVersion, ten_locks()}), ten_locks(),
              {}};
  std::size_t from = 0;
  for (const AppEnforceEntry& order : sweep.orders) {
    const std::string bytes = tallowen::records::write_text(order);
    const std::size_t begin = sweep.text.find(bytes, from);
    sweep.spans.emplace_back(begin, begin + bytes.size());
    from = begin + bytes.size();
  }
  return sweep;
}

// The intact orders of the damaged text that the reader did not give back, in file order; and, for a changed or
// missing byte, whether the orders read and lost make ten.
struct Outcome {
  std::size_t intact = 0;
  std::vector<std::size_t> missing;
  bool counted = true;
};

Outcome read_back(const Sweep& sweep, const tallowen::test::ByteDamage& damage) {
  const StateFileContent content = read_state_file_text(damage.text);
  Outcome outcome;
  auto next = content.entries.begin();
  for (std::size_t i = 0; i < sweep.orders.size(); ++i) {
    if (!damage.leaves_intact(sweep.spans[i].first, sweep.spans[i].second)) continue;
    ++outcome.intact;
    const auto found = std::find(next, content.entries.end(), sweep.orders[i]);
    if (found == content.entries.end()) outcome.missing.push_back(i);
    else next = found + 1;
  }
  if (damage.exact_count()) outcome.counted = content.entries.size() + content.lost.size() == sweep.orders.size();
  return outcome;
}

TEST(StateFileDamage, EachByteDamagedInTurnKeepsEveryIntactOrderAndCountsTheLostOne) {
  const Sweep sweep = ten_lock_file();
  ASSERT_EQ(read_state_file_text(sweep.text).entries, sweep.orders);
  std::size_t damages = 0;
  std::size_t intact = 0;
  tallowen::test::for_each_byte_damage(sweep.text, [&](const tallowen::test::ByteDamage& damage) {
    const Outcome outcome = read_back(sweep, damage);
    ++damages;
    intact += outcome.intact;
    EXPECT_TRUE(outcome.missing.empty()) << damage.describe()
                                         << ": intact order " << outcome.missing.front() << " lost";
    EXPECT_TRUE(outcome.counted) << damage.describe()
                                 << ": the orders read and lost do not make ten";
  });
  std::cout << "state file of " << sweep.text.size() << " bytes: " << damages << " damaged files (each byte in turn), " << intact
            << " intact orders, all read back\n";
}

// What the damage looked like in the field: fifty files, each with one byte replaced by a random one.
TEST(StateFileDamage, FiftyFilesWithOneRandomByteEachLoseNoIntactOrder) {
  const Sweep sweep = ten_lock_file();
  std::mt19937 random(20260119);
  std::size_t intact = 0;
  std::size_t lost = 0;
  std::size_t files_losing = 0;
  for (int file = 0; file < 50; ++file) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, sweep.text.size() - 1)(random);
    std::string damaged = sweep.text;
    do {
      damaged[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
    } while (damaged[at] == sweep.text[at]);
    const Outcome outcome =
        read_back(sweep, tallowen::test::ByteDamage{tallowen::test::ByteDamage::Kind::replaced, at, damaged});
    intact += outcome.intact;
    lost += outcome.missing.size();
    files_losing += outcome.missing.empty() ? 0 : 1;
    EXPECT_TRUE(outcome.counted) << "byte " << at;
  }
  std::cout << "50 state files, one random byte each: " << lost << " of " << intact << " intact orders lost, "
            << files_losing << " files lost an intact order\n";
  EXPECT_EQ(lost, 0u);
}

}  // namespace
}  // namespace tallowen::blocker
