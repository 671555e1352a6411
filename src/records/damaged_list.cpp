#include "records/damaged_list.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace tallowen::records {

namespace {

// Deeper than the strict reader goes: no object found past it could parse.
constexpr std::size_t kMaxDepth = 128;

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Follows the strings of a text read byte by byte, so that brackets and commas inside them are passed over.
struct StringBytes {
  bool in_string = false;
  bool escaped = false;

  // Whether `c`, the next byte, belongs to a string (its quotes included).
  bool take(char c) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      return true;
    }
    in_string = c == '"';
    return in_string;
  }
};

// One past the "}" that closes the object opening at `open`, brackets matched and strings passed over from there;
// none when the text ends first, a bracket closes the wrong kind or the nesting goes deeper than a reader takes.
std::optional<std::size_t> object_end(std::string_view text, std::size_t open) {
  std::string closers;
  StringBytes strings;
  for (std::size_t at = open; at < text.size(); ++at) {
    const char c = text[at];
    if (strings.take(c)) continue;
    if (c == '{' || c == '[') {
      if (closers.size() >= kMaxDepth) return std::nullopt;
      closers.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      if (closers.empty() || closers.back() != c) return std::nullopt;
      closers.pop_back();
      if (closers.empty()) return at + 1;
    }
  }
  return std::nullopt;
}

// Whether an entry may start here: the text's first value, or the first after a "," or the list's "[".
bool at_list_place(std::string_view text, std::size_t at) {
  while (at > 0 && is_white_space(text[at - 1])) --at;
  return at == 0 || text[at - 1] == ',' || text[at - 1] == '[';
}

// Whether `at` follows an entry: a comma with a "}" before it.
bool after_an_entry(std::string_view text, std::size_t at) {
  while (at > 0 && is_white_space(text[at - 1])) --at;
  if (at == 0 || text[at - 1] != ',') return false;
  --at;
  while (at > 0 && is_white_space(text[at - 1])) --at;
  return at > 0 && text[at - 1] == '}';
}

// Whether the text at `at` is the opening with at most one byte changed, missing or added.
bool opening_at(std::string_view text, std::size_t at, std::string_view opening) {
  const std::string_view rest = text.substr(at);
  if (opening.empty()) return true;
  std::size_t same = 0;
  while (same < opening.size() && same < rest.size() && rest[same] == opening[same]) ++same;
  if (same == opening.size()) return true;
  // Changed: the first difference is the only one.
  if (rest.size() >= opening.size() && rest.substr(same + 1, opening.size() - same - 1) == opening.substr(same + 1))
    return true;
  // Missing, or added: the first difference is where a byte went missing, or where one was put in.
  if (rest.substr(same, opening.size() - 1 - same) == opening.substr(same + 1)) return true;
  return rest.size() > opening.size() && rest.substr(same + 1, opening.size() - same) == opening.substr(same);
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

class Salvage {
 public:
  Salvage(std::string_view text, std::size_t list_start, std::string_view opening)
      : text_(text), list_start_(list_start), opening_(opening) {}

  void keep(std::size_t offset, std::size_t end) {
    count_lost(gap_start_, offset);
    pieces_.push_back(ListPiece{offset, text_.substr(offset, end - offset), true});
    gap_start_ = end;
  }

  std::vector<ListPiece> finish() {
    count_lost(gap_start_, text_.size());
    return std::move(pieces_);
  }

 private:
  // The entries lost between two entries kept (or before the first, or after the last).
  void count_lost(std::size_t from, std::size_t to) {
    std::vector<std::size_t> openings;
    // An opening lies wholly between the entries kept: the next one's own opening is not another.
    const std::string_view before_next = text_.substr(0, to);
    for (std::size_t at = from; at < to;) {
      // A later entry lost in the same stretch follows the one before it (its "}" and a comma): a damaged byte
      // inside an entry can make a place look like the list's, but not both.
      const bool place = openings.empty() ? at_list_place(text_, at) : after_an_entry(text_, at);
      if (!place || !opening_at(before_next, at, opening_)) {
        ++at;
        continue;
      }
      openings.push_back(at);
      // A record nested in this entry (a session's pending event) is part of it, whatever a damaged byte made of
      // what stands before it.
      const std::optional<std::size_t> closed = text_[at] == '{' ? object_end(text_, at) : std::nullopt;
      at = closed && *closed <= to ? *closed : at + std::max<std::size_t>(opening_.size(), 2) - 1;
    }
    if (!openings.empty()) {
      for (std::size_t i = 0; i < openings.size(); ++i) lose(openings[i], i + 1 < openings.size() ? openings[i + 1] : to);
      return;
    }
    count_lost_by_commas(from, to);
  }

  // An entry lost from `at`: its bytes up to `to`, without the list's punctuation behind it (the object that
  // opens there when only that follows it).
  void lose(std::size_t at, std::size_t to) {
    std::size_t end = to;
    if (text_[at] == '{') {
      const std::optional<std::size_t> closed = object_end(text_, at);
      if (closed && *closed <= to &&
          text_.substr(*closed, to - *closed).find_first_not_of(" \t\n\r,]}") == std::string_view::npos)
        end = *closed;
    }
    std::string_view piece = text_.substr(at, end - at);
    while (!piece.empty() && (is_white_space(piece.back()) || piece.back() == ',')) piece.remove_suffix(1);
    pieces_.push_back(ListPiece{at, piece, false});
  }

  // Where no entry's opening shows: the pieces between the list's commas, strings passed over. Before the first
  // entry kept they are counted only from the list's "[" on; a "]" or "}" that closes nothing ends the list.
  void count_lost_by_commas(std::size_t from, std::size_t to) {
    if (from == 0) {
      if (list_start_ >= to) return;
      from = list_start_ + 1;
    }
    std::size_t depth = 0;
    StringBytes strings;
    std::size_t piece_start = from;
    std::size_t at = from;
    for (; at < to; ++at) {
      const char c = text_[at];
      if (strings.take(c)) continue;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        lose_piece(piece_start, at);
        piece_start = at + 1;
      }
    }
    lose_piece(piece_start, at);
  }

  // A piece is an entry when it holds a value: two bytes or more besides punctuation. Less is what a changed or
  // added byte makes of a comma or of the list's closing brackets.
  void lose_piece(std::size_t from, std::size_t to) {
    const std::string_view piece = trimmed(text_.substr(from, to - from));
    const auto punctuation = [](char c) { return std::string_view("\"{}[],: \t\n\r").find(c) != std::string_view::npos; };
    if (std::count_if(piece.begin(), piece.end(), [&](char c) { return !punctuation(c); }) < 2) return;
    pieces_.push_back(ListPiece{static_cast<std::size_t>(piece.data() - text_.data()), piece, false});
  }

  std::string_view text_;
  std::size_t list_start_;
  std::string_view opening_;
  std::size_t gap_start_ = 0;
  std::vector<ListPiece> pieces_;
};

std::size_t skip_white_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_white_space(text[at])) ++at;
  return at;
}

// Whether an object's member ("key": ...) starts at `at`.
bool member_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '"') return false;
  bool escaped = false;
  for (++at; at < text.size(); ++at) {
    if (escaped) escaped = false;
    else if (text[at] == '\\') escaped = true;
    else if (text[at] == '"') break;
  }
  const std::size_t after = skip_white_space(text, at + 1);
  return after < text.size() && text[after] == ':';
}

// Whether what starts at `at` (behind a comma) may be the next entry of the list: the list's end, an object, or
// another value, but not an object's member ("key": ...), which only the rest of a damaged entry shows.
bool next_entry_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return true;
  if (text[at] == ':' || text[at] == '}' || text[at] == ',') return false;
  return !member_at(text, at);
}

// Whether the list closes at `at`: closing brackets, then the text's end, or a comma followed by the text's end or
// the next member of the object around the list (a list cut from a larger text ends before that member).
bool list_closes_at(std::string_view text, std::size_t at) {
  std::size_t closers = 0;
  for (at = skip_white_space(text, at); at < text.size() && (text[at] == ']' || text[at] == '}');
       at = skip_white_space(text, at + 1))
    ++closers;
  if (closers == 0) return false;
  if (at >= text.size()) return true;
  if (text[at] != ',') return false;
  at = skip_white_space(text, at + 1);
  return at >= text.size() || member_at(text, at);
}

// Whether an object read up to `end` ends where an entry of the list ends: the list's end, or the next entry
// behind the list's comma (or where a damaged byte took or joined the comma). An object that closes anywhere
// else was closed early by a damaged byte and holds only the first part of its entry.
bool ends_an_entry(std::string_view text, std::size_t end, std::string_view opening) {
  // The text's end, the list's "]", the brackets that close it and the objects around it, or an entry.
  const auto entry_or_end = [&](std::size_t at) {
    return at >= text.size() || text[at] == ']' || list_closes_at(text, at) || opening_at(text, at, opening);
  };
  const std::size_t next = skip_white_space(text, end);
  if (entry_or_end(next)) return true;  // the last entry, or the comma missing
  const std::size_t after = skip_white_space(text, next + 1);
  if (text[next] == ',' && (next_entry_at(text, after) || opening_at(text, after, opening))) return true;
  // A byte in the place of the comma or of the list's closing bracket, or added before them.
  if (entry_or_end(after)) return true;
  return after < text.size() && text[after] == ',' && entry_or_end(skip_white_space(text, after + 1));
}

// One past the marker matched at `at` with `edits` bytes changed, missing or added; white space is passed over
// between the marker's tokens (outside its quotes). None when it does not match.
std::optional<std::size_t> marker_end(std::string_view text, std::size_t at, std::string_view marker,
                                      std::size_t matched, bool in_key, int edits) {
  if (matched == marker.size()) return at;
  const bool quote = marker[matched] == '"';
  const bool in_key_after = in_key != quote;
  if (!in_key && at < text.size() && is_white_space(text[at])) {
    if (auto end = marker_end(text, at + 1, marker, matched, in_key, edits)) return end;
  }
  if (at < text.size() && text[at] == marker[matched]) {
    if (auto end = marker_end(text, at + 1, marker, matched + 1, in_key_after, edits)) return end;
  }
  if (edits == 0) return std::nullopt;
  if (at < text.size()) {
    if (auto end = marker_end(text, at + 1, marker, matched + 1, in_key_after, edits - 1)) return end;  // changed
    if (auto end = marker_end(text, at + 1, marker, matched, in_key, edits - 1)) return end;  // added
  }
  return marker_end(text, at, marker, matched + 1, in_key_after, edits - 1);  // missing
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> find_marker(std::string_view text, std::string_view marker,
                                                               std::size_t from, std::size_t to, bool last) {
  to = std::min(to, text.size());
  const std::string_view window = text.substr(0, to);
  for (std::size_t step = 0; from + step < to; ++step) {
    const std::size_t at = last ? to - 1 - step : from + step;
    const std::optional<std::size_t> end = marker_end(window, at, marker, 0, false, 1);
    if (!end) continue;
    // A match one byte off (a byte taken as added before it, or its first byte as missing) begins where the
    // marker's first byte is, when that is the byte next to it.
    for (const std::size_t near : {at + 1, at - 1}) {
      if (near < from || near >= to || text[near] != marker.front() || text[at] == marker.front()) continue;
      if (marker_end(window, near, marker, 0, false, 1) == end) return std::pair(near, *end);
    }
    return std::pair(at, *end);
  }
  return std::nullopt;
}

std::vector<PlacedList> salvage_lists(std::string_view text, std::span<const ListPlace> places) {
  std::vector<PlacedList> lists(places.size());
  std::vector<std::size_t> list_at(places.size(), std::string_view::npos);  // where each list's "[" is
  std::size_t after_first = 0;
  if (!places.empty()) {
    if (const auto found = find_marker(text, places[0].marker, 0, text.size(), false)) {
      lists[0].marker = found->first;
      list_at[0] = found->second - 1;
      after_first = found->second;
    }
  }
  std::size_t limit = text.size();
  for (std::size_t i = places.size(); i-- > 1;) {
    if (const auto found = find_marker(text, places[i].marker, after_first, limit, true)) {
      lists[i].marker = found->first;
      list_at[i] = found->second - 1;
      limit = found->first;
    }
  }
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (list_at[i] == std::string_view::npos) continue;
    std::size_t end = text.size();
    for (std::size_t next = i + 1; next < places.size(); ++next) {
      if (lists[next].marker == std::string_view::npos) continue;
      end = lists[next].marker;
      break;
    }
    const std::size_t start = list_at[i];
    lists[i].pieces = salvage_list(text.substr(start, end - start), 0, places[i].opening, places[i].keep);
    for (ListPiece& piece : lists[i].pieces) piece.offset += start;
  }
  return lists;
}

std::vector<ListPiece> salvage_list(std::string_view text, std::size_t list_start, std::string_view opening,
                                    const std::function<bool(std::string_view object)>& keep) {
  Salvage salvage(text, list_start, opening);
  for (std::size_t at = text.find('{'); at != std::string_view::npos;) {
    const std::optional<std::size_t> end = object_end(text, at);
    if (end && ends_an_entry(text, *end, opening) && keep(text.substr(at, *end - at))) {
      salvage.keep(at, *end);
      at = text.find('{', *end);
    } else {
      at = text.find('{', at + 1);
    }
  }
  return salvage.finish();
}

}  // namespace tallowen::records
