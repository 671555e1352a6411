#include "bin/tallowen-account-service/salvage.hpp"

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
    const std::size_t end = value_end(at);
    if (auto value = read(at, end, depth)) out.value = std::move(*value);
    if (const std::size_t after = skip_space(end); after < text_.size()) note(after, "text after the value");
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

  std::optional<nlohmann::json> read(std::size_t at, std::size_t end, int depth) {
    if (depth > 0 && text_[at] == '{') return read_container(at, end, depth, true);
    if (depth > 0 && text_[at] == '[') return read_container(at, end, depth, false);
    try {
      return nlohmann::json::parse(text_.substr(at, end - at));
    } catch (const nlohmann::json::parse_error& error) {
      note(at + (error.byte > 0 ? error.byte - 1 : 0), error.what());
      return std::nullopt;
    }
  }

  nlohmann::json read_container(std::size_t at, std::size_t end, int depth, bool object) {
    const char close = object ? '}' : ']';
    nlohmann::json container = object ? nlohmann::json::object() : nlohmann::json::array();
    std::size_t pos = at + 1;
    while (true) {
      pos = skip_space(pos);
      if (pos >= end) {
        note(pos, fmt::format("the {} that begins at byte {} is cut off", object ? "object" : "array", at));
        return container;
      }
      if (text_[pos] == close) return container;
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
        if (!key || colon >= end || text_[colon] != ':') {
          note(pos, "a member without a readable name");
          pos = std::max(value_end(colon < end ? colon + 1 : end), pos + 1);
          continue;
        }
        pos = skip_space(colon + 1);
      }
      const std::size_t value_stop = std::min(value_end(pos), end);
      if (value_stop == pos) {
        note(pos, "a value is missing");
        ++pos;
        continue;
      }
      if (auto value = read(pos, value_stop, depth - 1)) {
        if (object) {
          container[*key] = std::move(*value);
        } else {
          container.push_back(std::move(*value));
        }
      }
      pos = value_stop;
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
