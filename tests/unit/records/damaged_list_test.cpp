// Reading what survives of a damaged list: each entry that parses and reads on its own is kept, wherever the
// damage lies; what lies between the entries kept is counted entry by entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

// A document of several lists in sections, as a state file holds them: a crew of people, each holding a list of
// things of any form, then tags, then notes (sorted by their keys, as the writer puts them).
struct Sections {
  std::vector<std::string> people, tags, notes;  // what each list kept
  std::vector<std::size_t> lost;                 // how many entries each list lost
};

Sections salvage_sections(std::string_view text) {
  Sections read;
  const auto keeping = [](const char* key, std::vector<std::string>& into, bool with_things) {
    return [key, &into, with_things](std::string_view object) {
      const nlohmann::json entry = nlohmann::json::parse(object, nullptr, false);
      if (!entry.is_object() || !entry.contains(key) || !entry[key].is_string() || entry.size() != (with_things ? 2u : 1u) ||
          (with_things && !entry["things"].is_array()))
        return false;
      into.push_back(entry[key]);
      return true;
    };
  };
  const ListPlace places[] = {
      {R"("crew":{"crew":[)", R"({"name":)", keeping("name", read.people, true)},
      {R"("tags":[)", R"({"tag":)", keeping("tag", read.tags, false)},
      {R"("notes":{"notes":[)", R"({"note":)", keeping("note", read.notes, false)},
  };
  for (const PlacedList& list : salvage_lists(text, places)) {
    read.lost.push_back(static_cast<std::size_t>(
        std::count_if(list.pieces.begin(), list.pieces.end(), [](const ListPiece& piece) { return !piece.kept; })));
  }
  return read;
}

std::string sections_text(const nlohmann::json& people) {
  using nlohmann::json;
  const auto list = [](const char* key, std::initializer_list<const char*> values) {
    json entries = json::array();
    for (const char* value : values) entries.push_back(json::object({{key, value}}));
    return entries;
  };
  json document = json::object();
  document["crew"] = json::object({{"crew", people}, {"tags", list("tag", {"t1", "t2", "t3"})}});
  document["notes"] = json::object({{"notes", list("note", {"n1", "n2"})}});
  document["version"] = 1;
  return document.dump();
}

// One bad byte anywhere costs at most the entry it falls in, also where entries hold lists of objects, and nothing
// an entry holds is taken for an entry of another list.
TEST(DamagedList, EachListOfADocumentKeepsEveryEntryThatReads) {
  nlohmann::json people = nlohmann::json::array();
  for (int i = 1; i <= 4; ++i)
    people.push_back(nlohmann::json::parse(
        fmt::format(R"({{"name":"p{0}","things":[{{"id":{0},"tag":"x"}},{{"id":-{0}}}]}})", i)));
  // What a person holds may look like another list's place and entries.
  nlohmann::json mimic = people;
  mimic[1]["things"] = nlohmann::json::parse(R"([{"tags":[{"tag":"fake"}]},{"notes":{"notes":[{"note":"fake"}]}}])");
  const std::string whole = sections_text(people);
  const std::string mimicking = sections_text(mimic);
  const auto changed = [](std::string text, std::size_t at, char byte) {
    text[at] = byte;
    return text;
  };
  const std::size_t p2 = whole.find("\"p2\"") + 2;
  const std::vector<std::string> all_people{"p1", "p2", "p3", "p4"}, all_tags{"t1", "t2", "t3"}, all_notes{"n1", "n2"};
  const struct {
    const char* name;
    std::string text;
    Sections expected;
  } table[] = {
      {"whole", whole, {all_people, all_tags, all_notes, {0, 0, 0}}},
      {"a byte of a person's name not UTF-8", changed(whole, p2, '\xff'),
       {{"p1", "p3", "p4"}, all_tags, all_notes, {1, 0, 0}}},
      {"a quote of a person's thing lost", changed(whole, whole.find("\"id\"", p2), ' '),
       {{"p1", "p3", "p4"}, all_tags, all_notes, {1, 0, 0}}},
      {"a bracket of a person's things changed", changed(whole, whole.find('[', p2), '{'),
       {{"p1", "p3", "p4"}, all_tags, all_notes, {1, 0, 0}}},
      {"what a damaged person holds is no tag nor note", changed(mimicking, mimicking.find("\"p2\"") + 2, '\xff'),
       {{"p1", "p3", "p4"}, all_tags, all_notes, {1, 0, 0}}},
      {"a byte of the tags' key changed", changed(whole, whole.find("\"tags\"") + 2, 'b'),
       {all_people, all_tags, all_notes, {0, 0, 0}}},
      {"a byte of the notes' bracket changed", changed(whole, whole.find("\"notes\":[") + 8, '('),
       {all_people, all_tags, all_notes, {0, 0, 0}}},
      {"a tag's bytes hit", changed(whole, whole.find("\"t2\"") - 2, '\x01'),
       {all_people, {"t1", "t3"}, all_notes, {0, 1, 0}}},
      {"cut inside the tags", whole.substr(0, whole.find("\"t2\"") + 2), {all_people, {"t1"}, {}, {0, 1, 0}}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const Sections read = salvage_sections(row.text);
    EXPECT_EQ(read.people, row.expected.people);
    EXPECT_EQ(read.tags, row.expected.tags);
    EXPECT_EQ(read.notes, row.expected.notes);
    EXPECT_EQ(read.lost, row.expected.lost);
  }
}

TEST(DamagedList, AMarkerIsFoundWithWhiteSpaceAndOneByteOff) {
  constexpr std::string_view marker = R"("rooms":{"rooms":[)";
  const struct {
    std::string text;
    std::optional<std::size_t> first_end, last_end;
  } table[] = {
      {R"(x"rooms":{"rooms":[]})", 19, 19},
      {"\"rooms\" : { \"rooms\" :\t[", 23, 23},
      {R"("rooms":{"roxms":[)", 18, 18},
      {R"("rooms":{"rooms:[)", 17, 17},
      {R"("rooms":{"roxmx":[)", std::nullopt, std::nullopt},
      // Inside a name, a quote is escaped: no marker there.
      {R"("a":"\"rooms\":{\"rooms\":[")", std::nullopt, std::nullopt},
      {R"("rooms":{"rooms":[],"rooms":{"rooms":[)", 18, 38},
  };
  const auto end_of = [](const std::optional<std::pair<std::size_t, std::size_t>>& found) {
    return found ? std::optional<std::size_t>(found->second) : std::nullopt;
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(end_of(find_marker(row.text, marker, 0, row.text.size(), false)), row.first_end);
    EXPECT_EQ(end_of(find_marker(row.text, marker, 0, row.text.size(), true)), row.last_end);
  }
}

}  // namespace
}  // namespace tallowen::records
