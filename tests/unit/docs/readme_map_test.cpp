// The README's layout is the newcomer's map: every folder under src/ and every program under src/bin/ has its
// entry there, and every entry names a folder that exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = tallowen::test::source_path("");

// The text of the README's "## Layout" section.
std::string layout_section() {
  const std::string readme = tallowen::test::read_file(kSource / "README.md");
  const std::size_t start = readme.find("\n## Layout\n");
  if (start == std::string::npos) return {};
  const std::size_t end = readme.find("\n## ", start + 1);
  return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::set<std::string> folders_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.is_directory()) names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(ReadmeMap, ListsEverySourceFolderAndNoOther) {
  const std::string layout = layout_section();
  ASSERT_FALSE(layout.empty()) << "README.md has no \"## Layout\" section";
  std::set<std::string> listed;
  const std::regex entry(R"(\n- `src/([a-z]+)/)");
  for (auto it = std::sregex_iterator(layout.begin(), layout.end(), entry); it != std::sregex_iterator(); ++it) {
    listed.insert((*it)[1].str());
  }
  EXPECT_EQ(listed, folders_in(kSource / "src"));
}

TEST(ReadmeMap, NamesEveryProgramFolder) {
  const std::string layout = layout_section();
  const std::size_t bin = layout.find("- `src/bin/<program>/`");
  ASSERT_NE(bin, std::string::npos) << "the layout has no src/bin/ entry";
  const std::string bin_entry = layout.substr(bin, layout.find("\n- ", bin + 1) - bin);
  for (const std::string& program : folders_in(kSource / "src" / "bin")) {
    EXPECT_NE(bin_entry.find("`" + program + "`"), std::string::npos) << program;
  }
}

}  // namespace
