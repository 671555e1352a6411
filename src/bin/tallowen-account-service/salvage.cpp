#include "bin/tallowen-account-service/salvage.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace tallowen::account_service {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Salvager {
 public:
  explicit Salvager(std::string_view text) : text_(text) {}

  Salvaged run(int depth) {
    Salvaged out;
    const std::size_t at = skip_space(0);
    if (at >= text_.size()) {
      note(at, "the file holds no value");
      out.damages = std::move(damages_);
      return out;
    }
    Read read_whole = read(at, depth);
    if (read_whole.value) out.value = std::move(*read_whole.value);
    if (const std::size_t after = skip_space(read_whole.end); after < text_.size()) note(after, "text after the value");
    out.damages = std::move(damages_);
    return out;
  }

 private:
  std::size_t skip_space(std::size_t at) const {
    while (at < text_.size() && is_space(text_[at])) ++at;
    return at;
  }

  // The end of the value that starts at `at`: strings and nested arrays and objects are passed over whole, and a
  // value outside them ends at the next comma or closing bracket. The end of the text when it never ends.
  std::size_t value_end(std::size_t at) const {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = at; i < text_.size(); ++i) {
      const char c = text_[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return i;
        if (--depth == 0) return i + 1;
      } else if (c == ',' && depth == 0) {
        return i;
      }
    }
    return text_.size();
  }

  void note(std::size_t offset, std::string what) {
    Damage damage;
    damage.offset = offset;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++damage.line;
        damage.column = 1;
      } else {
        ++damage.column;
      }
    }
    damage.what = std::move(what);
    damages_.push_back(std::move(damage));
  }

  // A value read, and where the text after it begins.
  struct Read {
    std::optional<nlohmann::json> value;
    std::size_t end = 0;
  };

  Read read(std::size_t at, int depth) {
    if (depth > 0 && (text_[at] == '{' || text_[at] == '[')) return read_container(at, depth, text_[at] == '{');
    const std::size_t end = value_end(at);
    try {
      return Read{nlohmann::json::parse(text_.substr(at, end - at)), end};
    } catch (const nlohmann::json::parse_error& error) {
      note(at + (error.byte > 0 ? error.byte - 1 : 0), error.what());
      return Read{std::nullopt, end};
    }
  }

  // Where the last character before `at` that is not white space is; npos when there is none.
  std::size_t previous_visible(std::size_t at) const {
    while (at > 0 && is_space(text_[at - 1])) --at;
    return at > 0 ? at - 1 : std::string_view::npos;
  }

  bool visible_before_is(std::size_t at, char c) const {
    const std::size_t found = previous_visible(at);
    return found != std::string_view::npos && text_[found] == c;
  }

  // After an element of a list that could not be read (from `from`, its first character `opening`): where the next
  // element of the same kind begins ("},{" as the writer puts them), or where the list ends ("}]" before the next
  // member or the end), whichever comes first. A damaged quote upsets which text lies inside strings, so the next
  // boundary is looked for in the text itself; an element found there is kept only if it reads whole.
  std::size_t after_unreadable(std::size_t from, char opening, std::size_t& list_end) const {
    const char closing = opening == '{' ? '}' : ']';
    for (std::size_t i = from + 1; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == opening && visible_before_is(i, ',') && visible_before_is(previous_visible(i), closing)) return i;
      if (c == ']' && visible_before_is(i, closing)) {
        const std::size_t next = skip_space(i + 1);
        if (next >= text_.size() || text_[next] == ',' || text_[next] == '}' || text_[next] == ']') {
          list_end = i;
          return i;
        }
      }
    }
    return text_.size();
  }

  Read read_container(std::size_t at, int depth, bool object) {
    const char close = object ? '}' : ']';
    nlohmann::json container = object ? nlohmann::json::object() : nlohmann::json::array();
    std::size_t pos = at + 1;
    while (true) {
      pos = skip_space(pos);
      if (pos >= text_.size()) {
        note(pos, fmt::format("the {} that begins at byte {} is cut off", object ? "object" : "array", at));
        return Read{std::move(container), text_.size()};
      }
      if (text_[pos] == close) return Read{std::move(container), pos + 1};
      if (text_[pos] == ',') {
        ++pos;
        continue;
      }
      std::optional<std::string> key;
      if (object) {
        const std::size_t key_end = value_end(pos);
        if (text_[pos] == '"') {
          try {
            const nlohmann::json name = nlohmann::json::parse(text_.substr(pos, key_end - pos));
            if (name.is_string()) key = name.get<std::string>();
          } catch (const nlohmann::json::parse_error&) {
          }
        }
        const std::size_t colon = skip_space(key_end);
        if (!key || colon >= text_.size() || text_[colon] != ':') {
          note(pos, "a member without a readable name");
          pos = std::max(value_end(colon < text_.size() ? colon + 1 : colon), pos + 1);
          continue;
        }
        pos = skip_space(colon + 1);
        if (pos >= text_.size()) continue;
      }
      Read element = read(pos, depth - 1);
      if (element.value) {
        if (object) {
          container[*key] = std::move(*element.value);
        } else {
          container.push_back(std::move(*element.value));
        }
        pos = std::max(element.end, pos + 1);
      } else if (!object && (text_[pos] == '{' || text_[pos] == '[')) {
        std::size_t list_end = text_.size();
        pos = after_unreadable(pos, text_[pos], list_end);
        if (list_end < text_.size()) return Read{std::move(container), list_end + 1};
      } else {
        pos = std::max(element.end, pos + 1);
      }
    }
  }

  std::string_view text_;
  std::vector<Damage> damages_;
};

}  // namespace

Salvaged salvage_json(std::string_view text, int depth) { return Salvager(text).run(depth); }

std::string describe_place(const Damage& damage) {
  return fmt::format("byte {} (line {}, column {})", damage.offset, damage.line, damage.column);
}

}  // namespace tallowen::account_service
