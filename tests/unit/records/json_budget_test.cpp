#include <gtest/gtest.h>

#include "records/json.hpp"

#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace tallowen::records {
namespace {

// The bytes a tree takes outside its root: each list's room for its values, and each string and key held
// outside its record.
std::size_t tree_bytes(const Node& node) {
  const auto heap = [](const std::string& text) {
    return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
  };
  std::size_t bytes = heap(node.text) + node.elements.capacity() * sizeof(Node) +
                      node.members.capacity() * sizeof(Member);
  for (const Node& element : node.elements) bytes += tree_bytes(element);
  for (const Member& member : node.members) bytes += heap(member.key) + tree_bytes(member.value);
  return bytes;
}

// The smallest budget the text is read within.
std::size_t budget_needed(const std::string& text) {
  std::size_t low = 0;
  std::size_t high = 1 << 24;
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (parse_text(text, middle).has_value()) high = middle;
    else low = middle + 1;
  }
  return low;
}

std::string repeated_values(std::string_view value, int count) {
  std::string list(value);
  for (int i = 1; i < count; ++i) fmt::format_to(std::back_inserter(list), ",{}", value);
  return list;
}

// The budget a text needs is exactly what its tree takes, whatever its values: it is counted from the text
// before anything is built. Escapes, written longer than what they stand for, are counted as written.
TEST(JsonBudget, ATextNeedsExactlyTheBytesItsTreeTakes) {
  const struct {
    std::string text;
    bool escaped = false;
  } table[] = {
      {"[" + repeated_values("1", 500) + "]"},
      {"[" + repeated_values(R"("")", 300) + "]"},
      {"[" + repeated_values("{}", 300) + "]"},
      {"[" + repeated_values("[]", 300) + "]"},
      {"[" + repeated_values(R"("a string longer than what fits in its record")", 40) + "]"},
      {"{" + repeated_values(R"("key":1)", 200) + "}"},  // repeated keys are kept
      {R"({"a key longer than what fits in its record":{"b":[null,true,-1,2.5e3,"x"]}})"},
      {"[" + repeated_values("[" + repeated_values("1", 30) + "]", 30) + "]"},
      {R"({"SetApps":{"entries":[{"executables":["a.exe","b.exe"],"until_ms":1,"sites":["c.com"]}]}})"},
      {"\"a single string, the root, held outside its record\""},
      {" 7 "},
      {R"(["\u0041\u0042\u0043\u0044\u0045\u0046\u0047\u0048","\\\\\\\\\\\\\\\\\\"])", true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.text.substr(0, 80));
    const auto parsed = parse_text(row.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    const std::size_t built = tree_bytes(parsed->root);
    const std::size_t needed = budget_needed(row.text);
    if (row.escaped) {
      EXPECT_GT(needed, built);
    } else {
      EXPECT_EQ(needed, built);
    }
    // Read within what it needs, the tree is the same as read without a budget.
    const auto within = parse_text(row.text, needed);
    ASSERT_TRUE(within.has_value());
    EXPECT_EQ(node_to_value(within->root), node_to_value(parsed->root));
  }
}

// A text over its budget is refused at the value that passes it, before any of the text is built; a text
// that is not JSON before that point is refused for what it is.
TEST(JsonBudget, ATextOverItsBudgetIsRefusedWhereItPassesIt) {
  const auto over = [](std::size_t budget, int column) {
    return fmt::format("too many values: more than {} bytes once read at line 1 column {}", budget, column);
  };
  const struct {
    std::string text;
    std::size_t budget;
    std::string error;
  } table[] = {
      {"[1,2,3]", 2 * sizeof(Node), over(2 * sizeof(Node), 6)},
      {"[1,2,3]", 3 * sizeof(Node) - 1, over(3 * sizeof(Node) - 1, 6)},
      {R"({"a":1,"b":2})", sizeof(Member), over(sizeof(Member), 8)},
      // The string's own bytes: sixteen characters and the end of the text.
      {R"(["0123456789abcdef"])", sizeof(Node) + 16, over(sizeof(Node) + 16, 2)},
      {"[\n[],\n[[]]]", 3 * sizeof(Node) - 1,
       fmt::format("too many values: more than {} bytes once read at line 3 column 2", 3 * sizeof(Node) - 1)},
      {"[1,,2]", 0, over(0, 2)},
      {"[1,,2]", sizeof(Node), "expected `,` or the end of the object or array at line 1 column 4"},
      {"[", 0, "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.text);
    const auto parsed = parse_text(row.text, row.budget);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), row.error);
  }
  EXPECT_TRUE(parse_text("[1,2,3]", 3 * sizeof(Node)).has_value());
  EXPECT_TRUE(parse_text("[]", 0).has_value());
}

}  // namespace
}  // namespace tallowen::records
