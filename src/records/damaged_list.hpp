// What survives of a damaged list of records (the service's state file, the application's session file): one
// changed, missing or extra byte costs at most the entry it falls in.
//
// Entries are found by trying each "{" of the text in turn as the start of an object: its end is found by
// matching brackets with strings passed over from that "{" on, so a quote lost in one entry never turns the
// rest of the file inside out; the object is kept when it parses strictly on its own, reads as the record and
// ends where an entry ends (the next entry's opening or the list's end follows, within a comma and one damaged
// byte: an object closed early by a damaged "}" is only the first part of its entry).
// An entry kept is passed over whole. What lies between the entries kept is counted entry by entry: where an
// entry's opening as this program writes it ("{" and the record's first key) shows with at most one byte changed,
// missing or added, else by the list's own commas (a piece with less than two bytes besides punctuation is a damaged
// comma or bracket, not an entry).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowen::records {

// One entry of a damaged list, in text order: kept (read as the record), or lost with the bytes it had.
struct ListPiece {
  std::size_t offset = 0;  // where it starts in the text
  std::string_view text;
  bool kept = false;
};

// The entries of a damaged list. `list_start` is the offset of the list's "[" when the caller found it (npos when
// not): the commas before the first entry kept are only counted from there. `opening` is how each entry begins as
// this program writes it, such as `{"name":`. `keep` reads one object's text as the record, keeps the record and
// answers true, or answers false and keeps nothing.
std::vector<ListPiece> salvage_list(std::string_view text, std::size_t list_start, std::string_view opening,
                                    const std::function<bool(std::string_view object)>& keep);

// One list of a damaged document that holds several lists, each under its own key, in the order the writer puts
// them (the sections of a state file). `marker` is what the writer puts before the list's "[" (`"rooms":{"rooms":[`),
// `opening` and `keep` are salvage_list's.
struct ListPlace {
  std::string_view marker;
  std::string_view opening;
  std::function<bool(std::string_view object)> keep;
};

// What was found of one list: where its marker begins (npos when it is not in the text) and its entries.
struct PlacedList {
  std::size_t marker = std::string_view::npos;
  std::vector<ListPiece> pieces;
};

// The entries of each list: salvage_list over the text from its list's "[" to the next list's marker. Only the
// first list's entries may hold lists and objects of any form: its marker is taken where it first shows, every
// later one where it last shows before the next, so that nothing an earlier list's entry holds passes for a later
// list's place. A list whose marker is not found has no entries.
std::vector<PlacedList> salvage_lists(std::string_view text, std::span<const ListPlace> places);

// Where a marker shows in text[from, to), its first or its last place: [begin, end). White space may stand
// between its tokens, and one byte of it may be changed, missing or added.
std::optional<std::pair<std::size_t, std::size_t>> find_marker(std::string_view text, std::string_view marker,
                                                               std::size_t from, std::size_t to, bool last);

}  // namespace tallowen::records
