// Reading what survives of a damaged list: each entry that parses and reads on its own is kept, wherever the
// damage lies; what lies between the entries kept is counted entry by entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/damaged_list.hpp"
#include "records/pipe.hpp"

namespace tallowen::records {
namespace {

constexpr std::string_view kOpening = "{\"executables\":";

std::string order_text(uint64_t id) { return write_text(AppEnforceEntry{{"p.exe"}, {"s.com"}, 0, 9, id, true}); }

struct Salvaged {
  std::vector<uint64_t> kept;  // the ids read
  std::vector<std::string> lost;
};

Salvaged salvage(std::string_view text) {
  Salvaged salvaged;
  const std::size_t list_start = text.find('[');
  for (const ListPiece& piece : salvage_list(text, list_start, kOpening, [&](std::string_view object) {
         auto order = read_text<AppEnforceEntry>(object);
         if (order) salvaged.kept.push_back(order->id);
         return order.has_value();
       })) {
    if (!piece.kept) salvaged.lost.emplace_back(piece.text);
  }
  return salvaged;
}

TEST(DamagedList, EachEntryThatReadsIsKeptAndEachOneLostIsCounted) {
  const std::string one = order_text(1), two = order_text(2), three = order_text(3);
  std::string quote_lost = two;
  quote_lost.erase(quote_lost.find("s.com") - 1, 1);
  std::string opening_hit = two;
  opening_hit[0] = 'x';
  const struct {
    const char* name;
    std::string text;
    std::vector<uint64_t> kept;
    std::vector<std::string> lost;
  } table[] = {
      {"a quote lost in the middle entry: the strings after it are read from the next entry on",
       "[" + one + "," + quote_lost + "," + three + "]", {1, 3}, {quote_lost}},
      {"the comma between two entries replaced", "[" + one + "x" + two + "]", {1, 2}, {}},
      {"the comma between two entries missing", "[" + one + two + "]", {1, 2}, {}},
      {"the opening of an entry hit", "[" + one + "," + opening_hit + "," + three + "]", {1, 3}, {opening_hit}},
      {"an entry that is not an object, counted by the commas", "[" + one + ",17," + three + "]", {1, 3}, {"17"}},
      {"an entry cut off at the end", "[" + one + "," + two.substr(0, 20), {1}, {two.substr(0, 20)}},
      {"an entry's text inside a name is no entry",
       "[" + write_text(AppEnforceEntry{{one}, {}, 0, 9, 4, false}) + "," + three + "]", {4, 3}, {}},
      {"nothing like a list", "not json", {}, {}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const Salvaged salvaged = salvage(row.text);
    EXPECT_EQ(salvaged.kept, row.kept);
    EXPECT_EQ(salvaged.lost, row.lost);
  }
}

// The places of the pieces: in text order, entries kept and lost among them, each starting where its bytes do.
TEST(DamagedList, PiecesComeInTextOrderWithTheirOffsets) {
  const std::string one = order_text(1), two = order_text(2);
  const std::string text = "[" + one + ",{\"executables\":[\"q\"]," + two + "]";
  std::vector<std::pair<std::size_t, bool>> places;
  for (const ListPiece& piece : salvage_list(text, 0, kOpening, [](std::string_view object) {
         return read_text<AppEnforceEntry>(object).has_value();
       })) {
    places.emplace_back(piece.offset, piece.kept);
    EXPECT_EQ(text.substr(piece.offset, piece.text.size()), piece.text);
  }
  EXPECT_EQ(places, (std::vector<std::pair<std::size_t, bool>>{
                        {1, true}, {2 + one.size(), false}, {text.find(two), true}}));
}

}  // namespace
}  // namespace tallowen::records
