#include "records/json.hpp"

#include <cmath>
#include <limits>
#include <iterator>

namespace tallowen::records {

namespace {

constexpr std::size_t kMaxDepth = 127;

// How the errors of a text that ends inside its value begin.
constexpr std::string_view kEndOfText = "EOF while parsing";

// Iterator over the text that counts how far the parser has read, so that tree nodes get byte offsets.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* position, std::size_t* consumed) : position_(position), consumed_(consumed) {}

  reference operator*() const { return *position_; }
  CountingIterator& operator++() {
    ++position_;
    if (consumed_ != nullptr) ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return position_ == other.position_; }

 private:
  const char* position_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes a string of this length holds outside its record in the tree (none while it fits in it).
std::size_t string_heap_bytes(std::size_t length) { return length > std::string().capacity() ? length + 1 : 0; }

// What a scan of the text found before it is parsed.
struct TextShape {
  // The number of elements or members of each array and object, in the order they open. The tree reserves each
  // list once from it, where a growing list would hold up to three times its size while it moves. Only a hint:
  // the scan stops at the first thing no JSON text holds there (the parser then refuses the text anyway), so a
  // list is never reserved for more values than the text could hold.
  std::vector<uint32_t> list_sizes;
  // Where the values read so far would take more than the budget in the tree (lists' places for their values,
  // and strings and keys as long as written): the text is then refused before any of it is built.
  std::optional<std::size_t> over_budget_at;
};

TextShape text_shape(std::string_view text, std::size_t budget) {
  TextShape shape;
  std::vector<uint32_t>& sizes = shape.list_sizes;
  std::vector<std::size_t> open;  // indexes into sizes of the lists not yet closed
  std::vector<bool> in_object;    // of each open list
  bool expect_value = true;       // after an opening bracket, a comma or a colon
  bool may_close = false;         // right after an opening bracket: an empty list
  bool after_colon = false;       // the value of a member, held in the member's own place
  std::size_t tree_bytes = 0;
  const auto take = [&](std::size_t bytes, std::size_t at) {
    tree_bytes += bytes;
    if (tree_bytes > budget) shape.over_budget_at = at;
    return tree_bytes <= budget;
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (is_json_white_space(c)) {
      ++at;
      continue;
    }
    if (c == ']' || c == '}') {
      if (open.empty() || (expect_value && !may_close)) break;
      open.pop_back();
      in_object.pop_back();
      expect_value = false;
      may_close = false;
      ++at;
      continue;
    }
    if (c == ',' || c == ':') {
      if (open.empty() || expect_value) break;
      if (c == ',') ++sizes[open.back()];
      expect_value = true;
      may_close = false;
      after_colon = c == ':';
      ++at;
      continue;
    }
    if (!expect_value) break;
    if (may_close) sizes[open.back()] = 1;
    may_close = false;
    // A value of an array, or a key of an object, takes a place in its list.
    if (!open.empty() && !after_colon && !take(in_object.back() ? sizeof(Member) : sizeof(Node), at)) break;
    after_colon = false;
    if (c == '[' || c == '{') {
      if (open.size() > kMaxDepth) break;
      open.push_back(sizes.size());
      in_object.push_back(c == '{');
      sizes.push_back(0);
      may_close = true;
      ++at;
      continue;
    }
    expect_value = false;
    if (c == '"') {
      // A string: to its closing quote, escapes passed over.
      const std::size_t start = at;
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
      }
      if (at >= text.size()) break;
      // Escapes only shorten what is written.
      if (!take(string_heap_bytes(at - start - 1), start)) break;
      ++at;
      continue;
    }
    // A number or a literal: the characters they are written with.
    const std::size_t start = at;
    while (at < text.size() && std::string_view("0123456789+-.eEtrufalsn").find(text[at]) != std::string_view::npos) ++at;
    if (at == start) break;
  }
  return shape;
}

// Builds the ordered tree from the parser's events.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  TreeBuilder(std::string_view text, const std::size_t& consumed, std::vector<uint32_t> list_sizes)
      : text_(text), consumed_(consumed), list_sizes_(std::move(list_sizes)) {}

  bool null() { return add(Node{}); }
  bool boolean(bool value) {
    Node node;
    node.kind = NodeKind::boolean;
    node.boolean = value;
    return add(std::move(node));
  }
  bool number_integer(number_integer_t value) {
    Node node;
    if (value == 0 && written_negative()) {
      // "-0" is a negative number: an unsigned field refuses it, as the floating point -0.0 it is read as.
      node.kind = NodeKind::floating;
      node.float_value = -0.0;
    } else if (value >= 0) {
      node.kind = NodeKind::unsigned_integer;
      node.unsigned_value = static_cast<uint64_t>(value);
    } else {
      node.kind = NodeKind::negative_integer;
      node.signed_value = value;
    }
    return add(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) {
    Node node;
    node.kind = NodeKind::unsigned_integer;
    node.unsigned_value = value;
    return add(std::move(node));
  }
  bool number_float(number_float_t value, const string_t&) {
    Node node;
    node.kind = NodeKind::floating;
    node.float_value = value;
    return add(std::move(node));
  }
  bool string(string_t& value) {
    if (holds_nul(value)) return false;
    Node node;
    node.kind = NodeKind::string;
    // A copy takes exactly the string's size, where the parser's buffer grew by doubling.
    node.text = string_t(value);
    return add(std::move(node));
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(NodeKind::object); }
  bool start_array(std::size_t) { return open(NodeKind::array); }
  bool key(string_t& value) {
    if (holds_nul(value)) return false;
    pending_keys_.push_back(string_t(value));
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::json::exception& ex) {
    error_ = describe_parse_error(position, last_token, ex.what());
    return false;
  }

  std::optional<std::string> error() const { return error_; }

  // Whether the number just read was written with a minus sign (the lexer has read one character past it).
  bool written_negative() const {
    std::size_t end = consumed_;
    while (end > 0 && std::string_view("0123456789+-.eE").find(text_[end - 1]) == std::string_view::npos) --end;
    std::size_t begin = end;
    while (begin > 0 && std::string_view("0123456789+-.eE").find(text_[begin - 1]) != std::string_view::npos) --begin;
    return begin < text_.size() && text_[begin] == '-';
  }
  Node take_root() { return std::move(root_); }
  std::size_t error_offset() const { return error_offset_; }

 private:
  // A string whose escapes give a NUL character is refused like a NUL byte in the text: readers downstream
  // (paths, process names, C strings) would end the text there.
  bool holds_nul(const string_t& value) {
    if (value.find('\0') == string_t::npos) return false;
    error_offset_ = consumed_ == 0 ? 0 : consumed_ - 1;
    error_ = "NUL character in a string";
    return true;
  }

  bool open(NodeKind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_offset_ = consumed_ == 0 ? 0 : consumed_ - 1;
      error_ = "recursion limit exceeded";
      return false;
    }
    Node node;
    node.kind = kind;
    node.begin = static_cast<uint32_t>(consumed_ == 0 ? 0 : consumed_ - 1);
    const std::size_t size = next_list_ < list_sizes_.size() ? list_sizes_[next_list_++] : 0;
    if (kind == NodeKind::array) node.elements.reserve(size);
    else node.members.reserve(size);
    stack_.push_back(std::move(node));
    return true;
  }

  bool close() {
    Node node = std::move(stack_.back());
    stack_.pop_back();
    node.end = static_cast<uint32_t>(consumed_);
    return attach(std::move(node));
  }

  bool add(Node node) {
    std::size_t end = consumed_;
    // The lexer reads one character past a number before giving it back.
    const bool number = node.kind == NodeKind::unsigned_integer || node.kind == NodeKind::negative_integer ||
                        node.kind == NodeKind::floating;
    if (number) {
      while (end > 0 && std::string_view("0123456789+-.eE").find(text_[end - 1]) == std::string_view::npos) --end;
    }
    node.end = static_cast<uint32_t>(end);
    node.begin = static_cast<uint32_t>(end);
    return attach(std::move(node));
  }

  bool attach(Node node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return true;
    }
    Node& parent = stack_.back();
    if (parent.kind == NodeKind::array) {
      parent.elements.push_back(std::move(node));
    } else {
      parent.members.push_back(Member{std::move(pending_keys_.back()), std::move(node)});
      pending_keys_.pop_back();
    }
    return true;
  }

  std::string describe_parse_error(std::size_t position, const std::string& last_token, std::string_view what) {
    // position counts the characters read; the offending one is the last of them.
    std::size_t offset = position == 0 ? 0 : position - 1;
    if (offset > text_.size()) offset = text_.size();
    error_offset_ = offset;
    const auto previous_significant = [&](std::size_t at) -> char {
      while (at > 0) {
        const char c = text_[--at];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      }
      return '\0';
    };
    if (what.find("; expected end of input") != std::string_view::npos) return "trailing characters";
    const char last = last_token.empty() ? '\0' : last_token.back();
    if ((last == ']' || last == '}') && offset < text_.size() && previous_significant(offset) == ',')
      return "trailing comma";
    if (what.find("number overflow") != std::string_view::npos) return "number out of range";
    // A string the text ends in (its closing quote, an escape or a character cut off): not a bad escape.
    if (what.find("invalid string") != std::string_view::npos && position > text_.size()) {
      error_offset_ = text_.size();
      return fmt::format("{} a string", kEndOfText);
    }
    if (what.find("surrogate") != std::string_view::npos) return "lone surrogate in hex escape";
    if (what.find("ill-formed UTF-8") != std::string_view::npos) return "invalid unicode code point";
    if (what.find("control character") != std::string_view::npos)
      return "control character (\\u0000-\\u001F) found while parsing a string";
    if (what.find("invalid string") != std::string_view::npos) return "invalid escape";
    if (what.find("unexpected end of input") != std::string_view::npos || position > text_.size()) {
      error_offset_ = text_.size();
      return fmt::format("{} a value", kEndOfText);
    }
    if (what.find("expected ':'") != std::string_view::npos) return "expected `:`";
    if (what.find("object key") != std::string_view::npos || what.find("expected string literal") != std::string_view::npos)
      return "key must be a string";
    if (what.find("expected '}'") != std::string_view::npos || what.find("expected ']'") != std::string_view::npos ||
        what.find("expected ','") != std::string_view::npos)
      return "expected `,` or the end of the object or array";
    return "expected value";
  }

  std::string_view text_;
  const std::size_t& consumed_;
  std::vector<uint32_t> list_sizes_;
  std::size_t next_list_ = 0;
  std::vector<Node> stack_;
  std::vector<std::string> pending_keys_;
  Node root_;
  std::optional<std::string> error_;
  std::size_t error_offset_ = 0;
};

std::string float_text(double value) {
  if (!std::isfinite(value)) return "null";
  return nlohmann::json(value).dump();
}

std::string json_quoted(std::string_view bytes) {
  std::string out;
  append_string(out, bytes);
  return out;
}

}  // namespace

std::string Document::position(std::size_t offset) const {
  if (mode != Mode::text) return {};
  if (offset > source.size()) offset = source.size();
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (source[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column == 0 ? 1 : column);
}

std::string Document::error_at(std::size_t offset, std::string_view message) const {
  return fmt::format("{}{}", message, position(offset));
}

Result<Document> parse_text(std::string_view text, std::size_t budget) {
  Document doc;
  doc.mode = Mode::text;
  doc.source = std::string(text);
  // A byte order mark is not JSON white space, though the parser library would skip one at the start.
  if (text.starts_with("\xEF\xBB\xBF")) return tallowen::fail(doc.error_at(1, "expected value"));
  // Node offsets are 32-bit.
  if (text.size() > std::numeric_limits<uint32_t>::max()) return tallowen::fail("text too long: more than 4 GiB");
  // The parser takes a NUL byte for the end of its input, which would leave whatever follows it unread.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return tallowen::fail(doc.error_at(nul + 1, "NUL byte in the text"));
  }
  TextShape shape = text_shape(doc.source, budget);
  if (shape.over_budget_at) {
    return tallowen::fail(doc.error_at(*shape.over_budget_at + 1,
                                       fmt::format("too many values: more than {} bytes once read", budget)));
  }
  std::size_t consumed = 0;
  TreeBuilder builder(doc.source, consumed, std::move(shape.list_sizes));
  const char* data = doc.source.data();
  const bool ok = nlohmann::json::sax_parse(CountingIterator(data, &consumed),
                                            CountingIterator(data + doc.source.size(), nullptr), &builder,
                                            nlohmann::json::input_format_t::json, true, false);
  if (!ok || builder.error()) {
    const std::string message = builder.error().value_or("expected value");
    return tallowen::fail(doc.error_at(builder.error_offset() + 1, message));
  }
  doc.root = builder.take_root();
  return doc;
}

Result<Document> parse_saved_text(std::string_view text) {
  Result<Document> doc = parse_text(text);
  if (doc) doc->saved_file = true;
  return doc;
}

bool ends_inside_its_value(std::string_view error) { return error.starts_with(kEndOfText); }

namespace {

Node node_from_value(const nlohmann::json& value) {
  Node node;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: node.kind = NodeKind::null; break;
    case nlohmann::json::value_t::boolean:
      node.kind = NodeKind::boolean;
      node.boolean = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      node.kind = NodeKind::unsigned_integer;
      node.unsigned_value = value.get<uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      const int64_t v = value.get<int64_t>();
      if (v >= 0) {
        node.kind = NodeKind::unsigned_integer;
        node.unsigned_value = static_cast<uint64_t>(v);
      } else {
        node.kind = NodeKind::negative_integer;
        node.signed_value = v;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      node.kind = NodeKind::floating;
      node.float_value = value.get<double>();
      break;
    case nlohmann::json::value_t::string:
      node.kind = NodeKind::string;
      node.text = value.get<std::string>();
      break;
    case nlohmann::json::value_t::binary: node.kind = NodeKind::null; break;
    case nlohmann::json::value_t::array:
      node.kind = NodeKind::array;
      for (const auto& element : value) node.elements.push_back(node_from_value(element));
      break;
    case nlohmann::json::value_t::object:
      node.kind = NodeKind::object;
      for (const auto& [key, member] : value.items()) node.members.push_back(Member{key, node_from_value(member)});
      break;
  }
  return node;
}

}  // namespace

Document from_value(const nlohmann::json& value) {
  Document doc;
  doc.mode = Mode::value;
  doc.root = node_from_value(value);
  return doc;
}

nlohmann::json node_to_value(const Node& node) {
  switch (node.kind) {
    case NodeKind::null: return nullptr;
    case NodeKind::boolean: return node.boolean;
    case NodeKind::unsigned_integer: return node.unsigned_value;
    case NodeKind::negative_integer: return node.signed_value;
    case NodeKind::floating: return node.float_value;
    case NodeKind::string: return node.text;
    case NodeKind::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Node& element : node.elements) out.push_back(node_to_value(element));
      return out;
    }
    case NodeKind::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const Member& member : node.members) out[member.key] = node_to_value(member.value);
      return out;
    }
  }
  return nullptr;
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case NodeKind::null: return "null";
    case NodeKind::boolean: return fmt::format("boolean `{}`", node.boolean);
    case NodeKind::unsigned_integer: return fmt::format("integer `{}`", node.unsigned_value);
    case NodeKind::negative_integer: return fmt::format("integer `{}`", node.signed_value);
    case NodeKind::floating: {
      std::string text = float_text(node.float_value);
      if (text.find_first_of(".eE") == std::string::npos && text != "null") text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case NodeKind::string: return fmt::format("string {}", json_quoted(node.text));
    case NodeKind::array: return "sequence";
    case NodeKind::object: return "map";
  }
  return "value";
}

std::string invalid_type(const Node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(node), expected);
}

std::string invalid_value(const Node& node, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(node), expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string damaged_key(std::string_view missing, std::string_view unknown) {
  return fmt::format("missing field `{}` beside the unknown field {}: a damaged key", missing, json_quoted(unknown));
}

std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
  std::string list;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", expected[i]);
  }
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected one of {}", name, list);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

Result<std::size_t> read_unit_variant(const Node& node, const Document& doc,
                                      const std::vector<std::string_view>& names) {
  const auto lookup = [&](const std::string& name, std::size_t offset) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return tallowen::fail(doc.error_at(offset, unknown_variant(name, names)));
  };
  if (node.kind == NodeKind::string) return lookup(node.text, node.end);
  if (node.kind == NodeKind::object) {
    if (node.members.size() != 1)
      return tallowen::fail(doc.error_at(node.end, invalid_length(node.members.size(), "map with a single key")));
    const Member& member = node.members.front();
    auto index = lookup(member.key, member.value.begin);
    if (!index) return index;
    if (member.value.kind != NodeKind::null)
      return tallowen::fail(doc.error_at(member.value.end, invalid_type(member.value, "unit variant")));
    return index;
  }
  if (doc.mode == Mode::text) return tallowen::fail(doc.error_at(node.end, "expected value"));
  return tallowen::fail(invalid_type(node, "string or map"));
}

void append_string(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: copied when well-formed, else one U+FFFD for the bad byte.
    std::size_t length = 0;
    uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      min = 0x10000;
    }
    bool valid = length != 0 && i + length <= bytes.size();
    uint32_t code = length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3F);
    }
    if (valid && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Writer::floating(double value) {
  separate();
  out_ += float_text(value);
}

}  // namespace tallowen::records
