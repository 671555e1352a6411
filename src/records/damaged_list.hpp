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
#include <string_view>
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

}  // namespace tallowen::records
