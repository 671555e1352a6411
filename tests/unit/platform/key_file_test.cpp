/*
 * Checks the reader for desktop-entry style key files from the text upwards. parse_key_file splits
 * groups and raw values and refuses malformed text; escapes are resolved only later, when a value
 * is looked up or split. So a bad escape does not stop the file from loading but fails the lookup
 * that selects that value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/key_file.hpp"

namespace tallowen::platform {
namespace {

// Spaces around the equals sign are dropped, and the CR of a CRLF ending does not become part of
// the value. The locale stays in the raw key, so Name[fr_CA] is an entry separate from Name.
TEST(KeyFile, ReadsGroupsKeysAndLocalisedKeysWithCommentsAndBlankLines) {
  const auto file = parse_key_file(
      "# leading comment\n\n[Desktop Entry]\nType=Application\nName = Painter  \nName[fr_CA]=Peintre\r\n"
      "  # indented comment\n[Desktop Action new]\nExec=paint --new\n");
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_EQ(file->groups.size(), 2u);
  const KeyFileGroup* entry = file->group("Desktop Entry");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->raw("Name"), "Painter  ");  // trailing spaces belong to the value
  EXPECT_EQ(entry->raw("Name[fr_CA]"), "Peintre");
  EXPECT_EQ(file->group("Desktop Action new")->raw("Exec"), "paint --new");
  EXPECT_EQ(entry->raw("Exec"), std::nullopt);
}

// Repeated keys and groups are refused outright, so no rule is needed for which one wins.
TEST(KeyFile, RefusesMalformedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"entry before a group", "Name=x\n[Desktop Entry]\n"},
      {"key twice", "[Desktop Entry]\nName=a\nName=b\n"},
      {"group twice", "[A]\nx=1\n[A]\ny=2\n"},
      {"no equals sign", "[Desktop Entry]\nName\n"},
      {"unterminated header", "[Desktop Entry\nName=a\n"},
      {"empty key", "[Desktop Entry]\n=a\n"},
      {"empty locale", "[Desktop Entry]\nName[]=a\n"},
      {"bracket in group name", "[Desk[top]\n"},
      {"NUL byte", std::string("[Desktop Entry]\nName=a\0b\n", 24)},
      {"not UTF-8", "[Desktop Entry]\nName=\xff\n"},
  };
  for (const auto& [label, text] : cases) {
    EXPECT_FALSE(parse_key_file(text).has_value()) << label;
  }
}

// An escaped semicolon belongs to its item, so a\;b;c\sd; gives two items, "a;b" and "c d". The
// last separator may be present or missing without adding an empty item, and booleans are matched
// exactly.
TEST(KeyFile, UnescapesValuesAndSplitsLists) {
  EXPECT_EQ(unescape_value(R"(a\sb\tc\nd\re\\f)"), "a b\tc\nd\re\\f");
  EXPECT_FALSE(unescape_value(R"(bad\q)").has_value());
  EXPECT_FALSE(unescape_value("trailing\\").has_value());
  EXPECT_EQ(split_list_value("GNOME;KDE;"), (std::vector<std::string>{"GNOME", "KDE"}));
  EXPECT_EQ(split_list_value("GNOME;KDE"), (std::vector<std::string>{"GNOME", "KDE"}));
  EXPECT_EQ(split_list_value(R"(a\;b;c\sd;)"), (std::vector<std::string>{"a;b", "c d"}));
  EXPECT_EQ(split_list_value(""), std::vector<std::string>{});
  EXPECT_EQ(parse_boolean("true"), true);
  EXPECT_EQ(parse_boolean("false"), false);
  EXPECT_FALSE(parse_boolean("True").has_value());
  EXPECT_FALSE(parse_boolean("1").has_value());
}

// The most specific key wins: fr_CA has its own name, fr_FR falls back to fr, and sr_RS@latin
// takes sr@latin before sr. Locales without a match, C and the empty one get the plain key.
TEST(KeyFile, LocalisedLookupFollowsTheLocaleOrder) {
  const auto file = parse_key_file(
      "[Desktop Entry]\nName=Painter\nName[fr]=Peintre\nName[fr_CA]=Peintre du Québec\nName[sr@latin]=Slikar\n"
      "Name[sr]=Сликар\nName[de]=Bad\\q\n");
  ASSERT_TRUE(file.has_value()) << file.error();
  const KeyFileGroup& entry = file->groups.front();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fr_CA.UTF-8", "Peintre du Québec"}, {"fr_FR.UTF-8", "Peintre"}, {"fr", "Peintre"},
      {"sr_RS@latin", "Slikar"},             {"sr_RS", "Сликар"},         {"it_IT.UTF-8", "Painter"},
      {"C", "Painter"},                      {"", "Painter"},
  };
  for (const auto& [locale, expected] : cases) {
    const auto name = localized_string(entry, "Name", parse_locale(locale));
    ASSERT_TRUE(name.has_value()) << locale;
    EXPECT_EQ(name->value_or("<none>"), expected) << locale;
  }
  // A localised value with a bad escape is an error, not a silent fallback.
  EXPECT_FALSE(localized_string(entry, "Name", parse_locale("de_DE")).has_value());
  // An absent key is a success without a value, which keeps it apart from the error above.
  EXPECT_EQ(localized_string(entry, "Comment", parse_locale("fr")).value(), std::nullopt);
}

// The encoding between the dot and the at sign is dropped, as it plays no part in the lookup.
// POSIX and C name no language, so their lang stays empty.
TEST(KeyFile, ParsesLocaleNames) {
  const Locale locale = parse_locale("fr_CA.UTF-8@euro");
  EXPECT_EQ(locale.lang, "fr");
  EXPECT_EQ(locale.country, "CA");
  EXPECT_EQ(locale.modifier, "euro");
  EXPECT_TRUE(parse_locale("POSIX").lang.empty());
  EXPECT_TRUE(parse_locale("C.UTF-8").lang.empty());
}

}  // namespace
}  // namespace tallowen::platform
