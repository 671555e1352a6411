// Window steps shared by the suites that make a blocklist: a stand-in program listed by a desktop entry, and
// the new-blocklist wizard walked from its first step (the caller opens it) to the stored record.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/real_window.hpp"
#include "support/webdriver.hpp"

namespace tallowen::test {

// A copy of /bin/sleep under `program_name` in `bin_dir`, listed as the application `label` by a desktop
// entry in <data_home>/applications. Returns the program's path.
inline std::filesystem::path install_dummy_app(const std::filesystem::path& data_home, const std::filesystem::path& bin_dir,
                                               const std::string& program_name, const std::string& label) {
  std::filesystem::create_directories(bin_dir);
  std::filesystem::create_directories(data_home / "applications");
  const auto program = bin_dir / program_name;
  std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::ofstream entry(data_home / "applications" / (program_name + ".desktop"));
  entry << "[Desktop Entry]\nType=Application\nName=" << label << "\nExec=" << program.string()
        << " 600\nCategories=Utility;\n";
  return program;
}

inline std::string in_wizard(const std::string& xpath_tail) {
  return "//div[@role='dialog' and @aria-label='New blocklist']" + xpath_tail;
}

// Walks the open wizard (English interface): names the list, picks the application shown as `app_label`,
// adds `site`, and creates the list; ends once the dialog has closed. `shot` is called after each step.
inline void create_blocklist_through_wizard(WebDriverSession& window, const std::string& name, const std::string& app_label,
                                            const std::string& site,
                                            const std::function<void(const std::string&)>& shot = [](const std::string&) {}) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(ok(window.wait_for("[role='dialog'][aria-label='New blocklist']", 30s)));
  ASSERT_TRUE(ok(window.type_css("input[aria-label='Blocklist name']", name)));
  shot("wizard-name");
  ASSERT_TRUE(ok(window.click_css(in_wizard("//button[normalize-space()='Continue']"))));

  const std::string tile = fmt::format("button[title=\"{}\"]", app_label);
  auto found = window.wait_for(tile, 60s);
  ASSERT_TRUE(found) << "the app picker does not list " << app_label << ": " << found.error();
  ASSERT_TRUE(ok(window.click_css(tile)));
  ASSERT_TRUE(ok(window.wait_for(tile + "[aria-pressed='true']", 10s)));
  shot("wizard-apps");
  ASSERT_TRUE(ok(window.click_css(in_wizard("//button[normalize-space()='Continue']"))));

  ASSERT_TRUE(ok(window.type_css("input[aria-label='Website to block']", site)));
  ASSERT_TRUE(ok(window.click_css(in_wizard("//button[normalize-space()='Add']"))));
  auto added = window.wait_for(fmt::format("[data-site=\"{}\"]", site), 10s);
  ASSERT_TRUE(added) << "the site was not added: " << added.error();
  shot("wizard-websites");
  ASSERT_TRUE(ok(window.click_css(in_wizard("//button[normalize-space()='Create blocklist']"))));
  ASSERT_TRUE(ok(window.wait_until("return !document.querySelector(\"[role='dialog'][aria-label='New blocklist']\");", 10s)));
}

// The blocklists of the local store, read through the page's own bridge (db_load).
inline nlohmann::json stored_blocklists(WebDriverSession& window) {
  auto answer = invoke_through_page(window, "db_load");
  if (!answer || !answer->is_object()) return nlohmann::json::array();
  return answer->value("blocklists", nlohmann::json::array());
}

}  // namespace tallowen::test
