// The strict JSON engine every record is read and written with.
//
// Reading: JSON text is parsed (strict grammar, depth limit) into an ordered tree that keeps duplicate keys and
// the kind of each number as written; an already parsed value (command arguments, stored values) becomes the same
// tree. A record is then read from the tree through its field table, so text and value mode share one reader.
// Errors follow the phrases callers and tests look for ("missing field `x`", "invalid type: ..., expected u32");
// in text mode they end with " at line L column C".
//
// Writing: write_text keeps declaration order; to_value gives a parsed value whose objects dump with keys sorted
// by byte order. Output is compact; only '"', '\\' and control characters are escaped; invalid UTF-8 is replaced.
//
// A record is a struct with default member initialisers (the defaults of defaulted keys) and:
//   static constexpr std::string_view json_name = "Targets";
//   static constexpr auto json_fields() { return std::make_tuple(field("executables", &Targets::executables,
//                                                                Presence::required), ...); }
// A unit enumeration declares, in its own namespace, `constexpr std::array<std::string_view, N>
// unit_enum_variants(E)` naming its values 0..N-1 in declaration order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace tallowen::records {

using tallowen::Result;

enum class NodeKind : uint8_t { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

struct Member;

// One value of the ordered tree. Kept small: a large request is many nodes, and reading one must cost a
// small multiple of its size.
struct Node {
  NodeKind kind = NodeKind::null;
  bool boolean = false;
  uint32_t begin = 0;  // byte offsets in the source text (text mode)
  uint32_t end = 0;
  union {                         // the one the kind names
    uint64_t unsigned_value = 0;  // unsigned_integer
    int64_t signed_value;         // negative_integer
    double float_value;           // floating
  };
  std::string text;             // string
  std::vector<Node> elements;   // array
  std::vector<Member> members;  // object, in order, duplicates kept
};

struct Member {
  std::string key;
  Node value;
};

enum class Mode { text, value };

// A parsed document: the tree and, in text mode, the text its offsets point into.
struct Document {
  Mode mode = Mode::value;
  std::string source;
  Node root;
  // A file this program writes (parse_saved_text): an object that lacks a key its record's writer always puts
  // while it holds a key the record does not know is damaged (a byte changed in a key's name), never read with
  // that key's default. A file of an older version lacks newer keys and holds no unknown one; a newer
  // version's keys alone are skipped as usual.
  bool saved_file = false;

  // " at line L column C" for a byte offset in text mode; empty in value mode.
  std::string position(std::size_t offset) const;
  // The error text with the position of the offset appended.
  std::string error_at(std::size_t offset, std::string_view message) const;
};

// Parses JSON text strictly: one value, JSON white space around it, no comments, no trailing commas,
// at most 127 nested arrays or objects, valid UTF-8 and escapes, no NUL byte and no string holding a NUL.
// A text whose tree would take more than `budget` bytes (its lists' room for their values, and its strings and
// keys) is refused before any of it is built: "too many values: more than N bytes once read", at the value that
// passes the budget.
Result<Document> parse_text(std::string_view text, std::size_t budget = std::numeric_limits<std::size_t>::max());
// The same for the text of a file this program writes (Document::saved_file).
Result<Document> parse_saved_text(std::string_view text);
// Whether a reader's error says that the text ended inside its value ("EOF while parsing a value", "... a
// string"): a text cut short, of which nothing past the end can be known.
bool ends_inside_its_value(std::string_view error);
// Builds the tree of an already parsed value (whose objects hold each key once).
Document from_value(const nlohmann::json& value);
// The tree of a node as a parsed value (a repeated key keeps its last value).
nlohmann::json node_to_value(const Node& node);

// How a node's value is described in "invalid type" errors: `string "60"`, `integer `-1``, `map`, ...
std::string describe(const Node& node);
std::string invalid_type(const Node& node, std::string_view expected);
std::string invalid_value(const Node& node, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string damaged_key(std::string_view missing, std::string_view unknown);
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);
std::string invalid_length(std::size_t length, std::string_view expected);

// Compact text of a parsed value: keys sorted by byte order, the record escapes, never throws.
std::string dump(const nlohmann::json& value);
// Appends a JSON string literal for the bytes (invalid UTF-8 replaced by U+FFFD).
void append_string(std::string& out, std::string_view bytes);

enum class Presence {
  required,            // absent: "missing field"
  defaulted,           // absent: the member keeps its initial value; null refused
  nullable,            // std::optional member; absent or null: none; present in the array form
  nullable_omittable,  // as nullable, and may also be left out at the end of the array form
};

enum class WriteRule { always, skip_if_none, skip_if_empty };

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Presence presence;
  WriteRule write_rule;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, Presence presence,
                            WriteRule write_rule = WriteRule::always) {
  return Field<R, T>{key, member, presence, write_rule};
}

// Text writer: appends compact JSON, placing commas itself.
class Writer {
 public:
  void null() { separate(); out_ += "null"; }
  void boolean(bool value) { separate(); out_ += value ? "true" : "false"; }
  void unsigned_integer(uint64_t value) { separate(); out_ += fmt::format("{}", value); }
  void signed_integer(int64_t value) { separate(); out_ += fmt::format("{}", value); }
  void floating(double value);
  void string(std::string_view value) { separate(); append_string(out_, value); }
  void value(const nlohmann::json& value) { separate(); out_ += dump(value); }
  void begin_object() { separate(); out_ += '{'; first_.push_back(true); }
  void end_object() { out_ += '}'; first_.pop_back(); }
  void begin_array() { separate(); out_ += '['; first_.push_back(true); }
  void end_array() { out_ += ']'; first_.pop_back(); }
  void key(std::string_view name) {
    separate();
    append_string(out_, name);
    out_ += ':';
    after_key_ = true;
  }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
  }
  std::string out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

// ---- codecs -------------------------------------------------------------------------------------------------

template <class T>
struct Codec;

template <class T>
concept RecordType = requires {
  T::json_name;
  T::json_fields();
};

template <class E>
concept UnitEnum = std::is_enum_v<E> && requires(E e) { unit_enum_variants(e); };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static Result<bool> read(const Node& node, const Document& doc) {
    if (node.kind != NodeKind::boolean) return tallowen::fail(doc.error_at(node.end, invalid_type(node, expected())));
    return node.boolean;
  }
  static void write(bool value, Writer& w) { w.boolean(value); }
  static nlohmann::json to_value(bool value) { return value; }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static std::string expected() { return fmt::format("{}{}", std::is_signed_v<T> ? 'i' : 'u', sizeof(T) * 8); }
  static Result<T> read(const Node& node, const Document& doc) {
    if (node.kind == NodeKind::unsigned_integer) {
      if (node.unsigned_value <= static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return static_cast<T>(node.unsigned_value);
      return tallowen::fail(doc.error_at(node.end, invalid_value(node, expected())));
    }
    if (node.kind == NodeKind::negative_integer) {
      if constexpr (std::is_signed_v<T>) {
        if (node.signed_value >= static_cast<int64_t>(std::numeric_limits<T>::min()))
          return static_cast<T>(node.signed_value);
      }
      return tallowen::fail(doc.error_at(node.end, invalid_value(node, expected())));
    }
    return tallowen::fail(doc.error_at(node.end, invalid_type(node, expected())));
  }
  static void write(T value, Writer& w) {
    if constexpr (std::is_signed_v<T>) w.signed_integer(value);
    else w.unsigned_integer(value);
  }
  static nlohmann::json to_value(T value) { return value; }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static Result<double> read(const Node& node, const Document& doc) {
    switch (node.kind) {
      case NodeKind::floating: return node.float_value;
      case NodeKind::unsigned_integer: return static_cast<double>(node.unsigned_value);
      case NodeKind::negative_integer: return static_cast<double>(node.signed_value);
      default: return tallowen::fail(doc.error_at(node.end, invalid_type(node, expected())));
    }
  }
  static void write(double value, Writer& w) { w.floating(value); }
  static nlohmann::json to_value(double value) { return value; }
};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static Result<std::string> read(const Node& node, const Document& doc) {
    if (node.kind != NodeKind::string) return tallowen::fail(doc.error_at(node.end, invalid_type(node, expected())));
    return node.text;
  }
  static void write(const std::string& value, Writer& w) { w.string(value); }
  static nlohmann::json to_value(const std::string& value) { return value; }
};

// Any JSON value, kept as a parsed value (a repeated key in text keeps its last value).
template <>
struct Codec<nlohmann::json> {
  static std::string expected() { return "any valid JSON value"; }
  static Result<nlohmann::json> read(const Node& node, const Document&) { return node_to_value(node); }
  static void write(const nlohmann::json& value, Writer& w) { w.value(value); }
  static nlohmann::json to_value(const nlohmann::json& value) { return value; }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static Result<std::optional<T>> read(const Node& node, const Document& doc) {
    if (node.kind == NodeKind::null) return std::optional<T>{};
    auto inner = Codec<T>::read(node, doc);
    if (!inner) return tallowen::fail(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
  static void write(const std::optional<T>& value, Writer& w) {
    if (value) Codec<T>::write(*value, w);
    else w.null();
  }
  static nlohmann::json to_value(const std::optional<T>& value) {
    return value ? Codec<T>::to_value(*value) : nlohmann::json(nullptr);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static Result<std::vector<T>> read(const Node& node, const Document& doc) {
    if (node.kind != NodeKind::array) return tallowen::fail(doc.error_at(node.end, invalid_type(node, expected())));
    std::vector<T> out;
    out.reserve(node.elements.size());
    for (const Node& element : node.elements) {
      auto item = Codec<T>::read(element, doc);
      if (!item) return tallowen::fail(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
  static void write(const std::vector<T>& values, Writer& w) {
    w.begin_array();
    for (const T& value : values) Codec<T>::write(value, w);
    w.end_array();
  }
  static nlohmann::json to_value(const std::vector<T>& values) {
    nlohmann::json out = nlohmann::json::array();
    for (const T& value : values) out.push_back(Codec<T>::to_value(value));
    return out;
  }
};

// Unit enumerations: "name", or {"name":null} on reading; always "name" on writing.
Result<std::size_t> read_unit_variant(const Node& node, const Document& doc,
                                      const std::vector<std::string_view>& names);

template <UnitEnum E>
struct Codec<E> {
  static std::vector<std::string_view> names() {
    const auto variants = unit_enum_variants(E{});
    return std::vector<std::string_view>(variants.begin(), variants.end());
  }
  static std::string expected() { return "variant identifier"; }
  static Result<E> read(const Node& node, const Document& doc) {
    auto index = read_unit_variant(node, doc, names());
    if (!index) return tallowen::fail(std::move(index.error()));
    return static_cast<E>(*index);
  }
  static std::string_view name(E value) { return unit_enum_variants(E{})[static_cast<std::size_t>(value)]; }
  static void write(E value, Writer& w) { w.string(name(value)); }
  static nlohmann::json to_value(E value) { return std::string(name(value)); }
};

template <RecordType R>
struct Codec<R> {
  static constexpr auto fields() { return R::json_fields(); }
  static constexpr std::size_t field_count = std::tuple_size_v<decltype(R::json_fields())>;

  static std::string expected() { return fmt::format("struct {}", R::json_name); }

  static constexpr bool may_be_left_out(Presence presence) {
    return presence == Presence::defaulted || presence == Presence::nullable_omittable;
  }

  // Reads one declared field's value into the record.
  template <class T>
  static tallowen::Status read_field(const Field<R, T>& f, const Node& node, const Document& doc, R& record) {
    auto value = Codec<T>::read(node, doc);
    if (!value) return tallowen::fail(std::move(value.error()));
    record.*(f.member) = std::move(*value);
    return {};
  }

  static Result<R> read(const Node& node, const Document& doc) {
    if (node.kind == NodeKind::object) return read_object(node, doc);
    if (node.kind == NodeKind::array) return read_array(node, doc);
    return tallowen::fail(doc.error_at(node.end, invalid_type(node, expected())));
  }

  static Result<R> read_object(const Node& node, const Document& doc) {
    R record{};
    std::array<bool, field_count> seen{};
    const auto table = fields();
    for (const Member& member : node.members) {
      std::optional<std::string> error;
      bool matched = false;
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  const std::size_t i = index++;
                  if (matched || error || f.key != member.key) return;
                  matched = true;
                  if (seen[i]) {
                    error = doc.error_at(member.value.begin, duplicate_field(f.key));
                    return;
                  }
                  seen[i] = true;
                  if (auto status = read_field(f, member.value, doc, record); !status) error = status.error();
                }(),
                ...);
          },
          table);
      if (error) return tallowen::fail(std::move(*error));
    }
    std::optional<std::string> missing;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const std::size_t i = index++;
                if (!missing && !seen[i] && f.presence == Presence::required)
                  missing = doc.error_at(node.end, missing_field(f.key));
              }(),
              ...);
        },
        table);
    if (missing) return tallowen::fail(std::move(*missing));
    if (doc.saved_file) {
      if (auto damaged = damaged_key_in(node, doc, seen); damaged) return tallowen::fail(std::move(*damaged));
    }
    return record;
  }

  // In a saved file: a key the writer always puts is missing while a key no field has is there.
  static std::optional<std::string> damaged_key_in(const Node& node, const Document& doc,
                                                   const std::array<bool, field_count>& seen) {
    std::optional<std::string_view> missing;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const std::size_t i = index++;
                if (!missing && !seen[i] && f.write_rule == WriteRule::always) missing = f.key;
              }(),
              ...);
        },
        fields());
    if (!missing) return std::nullopt;
    for (const Member& member : node.members) {
      const bool known = std::apply([&](const auto&... f) { return ((f.key == member.key) || ...); }, fields());
      if (!known) return doc.error_at(node.end, damaged_key(*missing, member.key));
    }
    return std::nullopt;
  }

  static Result<R> read_array(const Node& node, const Document& doc) {
    R record{};
    std::optional<std::string> error;
    std::size_t index = 0;
    const std::size_t length = node.elements.size();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const std::size_t i = index++;
                if (error) return;
                if (i < length) {
                  if (auto status = read_field(f, node.elements[i], doc, record); !status) error = status.error();
                } else if (!may_be_left_out(f.presence)) {
                  error = doc.error_at(node.end, invalid_length(i, fmt::format("struct {} with {} element{}", R::json_name,
                                                                               field_count, field_count == 1 ? "" : "s")));
                }
              }(),
              ...);
        },
        fields());
    if (error) return tallowen::fail(std::move(*error));
    if (length > field_count) {
      if (doc.mode == Mode::text) return tallowen::fail(doc.error_at(node.elements[field_count].begin, "trailing characters"));
      return tallowen::fail(invalid_length(length, "fewer elements in array"));
    }
    return record;
  }

  template <class T>
  static bool skipped(const Field<R, T>& f, const R& record) {
    if constexpr (is_optional<T>::value) {
      if (f.write_rule == WriteRule::skip_if_none) return !(record.*(f.member)).has_value();
    }
    if constexpr (requires(const T& v) { v.empty(); }) {
      if (f.write_rule == WriteRule::skip_if_empty) return (record.*(f.member)).empty();
    }
    return false;
  }

  static void write(const R& record, Writer& w) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (skipped(f, record)) return;
                w.key(f.key);
                using T = std::remove_cvref_t<decltype(record.*(f.member))>;
                Codec<T>::write(record.*(f.member), w);
              }(),
              ...);
        },
        fields());
    w.end_object();
  }

  static nlohmann::json to_value(const R& record) {
    nlohmann::json out = nlohmann::json::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (skipped(f, record)) return;
                using T = std::remove_cvref_t<decltype(record.*(f.member))>;
                out[std::string(f.key)] = Codec<T>::to_value(record.*(f.member));
              }(),
              ...);
        },
        fields());
    return out;
  }
};

// ---- entry points ------------------------------------------------------------------------------------------

template <class T>
Result<T> read_node(const Node& node, const Document& doc) {
  return Codec<T>::read(node, doc);
}

template <class T>
Result<T> read_text(std::string_view text) {
  auto doc = parse_text(text);
  if (!doc) return tallowen::fail(std::move(doc.error()));
  return Codec<T>::read(doc->root, *doc);
}

// Reads a record from the text of a file this program writes (Document::saved_file).
template <class T>
Result<T> read_saved_text(std::string_view text) {
  auto doc = parse_saved_text(text);
  if (!doc) return tallowen::fail(std::move(doc.error()));
  return Codec<T>::read(doc->root, *doc);
}

template <class T>
Result<T> read_value(const nlohmann::json& value) {
  const Document doc = from_value(value);
  return Codec<T>::read(doc.root, doc);
}

template <class T>
std::string write_text(const T& value) {
  Writer w;
  Codec<T>::write(value, w);
  return w.take();
}

template <class T>
nlohmann::json to_value(const T& value) {
  return Codec<T>::to_value(value);
}

template <class T>
std::string write_sorted(const T& value) {
  return dump(to_value(value));
}

}  // namespace tallowen::records
