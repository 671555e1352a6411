// The desktop application: the GTK shell, the application handle with the command line, then `run`, which
// builds everything, runs the event loop on this (main) thread and answers the exit code. Two development aids
// for the end-to-end tests change nothing else: `--automation` lets a WebDriver client drive the window, and
// `--account-service=URL` points the program at a local account service on another loopback port.
// Started with `--render-icons SIZE`, the program is instead the helper that renders other programs' icons for
// the installed-applications list (platform/icon_helper.hpp), so that their image loaders stay out of the
// window's process. `--help` and `--version` answer before anything else starts (no display, no folder, no
// instance lock). The application ends once its program file is removed and not replaced.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "runtime/app.hpp"
#include "app/startup.hpp"
#include "cloud/request.hpp"
#include "cloud/service_switch.hpp"
#include "platform/free_memory.hpp"
#include "platform/icon_helper.hpp"
#include "platform/icon_image.hpp"
#include "platform/log.hpp"
#include "platform/program_file.hpp"
#include "platform/linux/pixbuf/pixbuf_icon_renderer.hpp"
#include "shell/gtk_shell.hpp"
#include "tallowen/config.hpp"

namespace {

constexpr std::string_view kUsage = "usage: tallowen [--autostart] [--updated] [--help] [--version]";

constexpr std::string_view kHelp =
    "Tallowen: focus sessions that block distracting programs and websites. Started without options it opens\n"
    "its window (or shows the one already running).\n"
    "\n"
    "  --autostart  started at login: the window opens only when the setting to open it at login is on\n"
    "  --updated    started again after an update\n"
    "  --help       print this help\n"
    "  --version    print the version\n"
    "\n"
    "Its data is in ~/.local/share/app.tallowen.desktop and its log in ~/.local/state/tallowen/tallowen.log.\n"
    "Websites are blocked by the blocker service: see tallowen-blocker-service(8).\n";

// The first argument the program does not take, if any. The development aids are taken but not advertised.
const std::string* unknown_argument(const std::vector<std::string>& arguments) {
  constexpr std::string_view kTaken[] = {"--autostart", "--updated", "--automation", "--help", "--version"};
  const std::string switch_prefix = fmt::format("{}=", tallowen::cloud::kAccountServiceSwitch);
  for (const std::string& argument : arguments) {
    if (std::ranges::find(kTaken, argument) == std::end(kTaken) && !argument.starts_with(switch_prefix))
      return &argument;
  }
  return nullptr;
}

bool given(const std::vector<std::string>& arguments, std::string_view option) {
  return std::ranges::find(arguments, option) != arguments.end();
}

}  // namespace

int main(int argc, char** argv) {
  tallowen::platform::share_heap_arenas();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 2 && arguments[0] == tallowen::platform::kRenderIconsArgument)
    return tallowen::platform::serve_icon_rendering(tallowen::platform::render_icons_with_pixbuf, arguments[1]);
  const auto local_service = tallowen::cloud::account_service_switch(arguments, tallowen::config::kServiceBaseUrl);
  if (!local_service) {
    std::fprintf(stderr, "tallowen: %s\n", local_service.error().c_str());
    return 2;
  }
  if (const std::string* unknown = unknown_argument(arguments)) {
    fmt::print(stderr, "tallowen: unknown argument {}\n{}\n", *unknown, kUsage);
    return 2;
  }
  if (given(arguments, "--help")) {
    fmt::print("{}\n\n{}", kUsage, kHelp);
    return 0;
  }
  if (given(arguments, "--version")) {
    fmt::print("tallowen {}\n", tallowen::config::kVersion);
    return 0;
  }
  if (*local_service) tallowen::cloud::use_account_service_url(**local_service);
  tallowen::platform::install_icon_renderer(tallowen::platform::render_icons_in_child);
  tallowen::shell::GtkShell shell({.automation = given(arguments, "--automation")});
  tallowen::runtime::App app(shell, std::move(arguments));
  // Removing the package (an upgrade replaces the file instead) ends the application, as a quit does: nothing of
  // it goes on ending programs or sending orders from a deleted program.
  const auto removal = tallowen::platform::watch_own_program_file([&shell](const std::filesystem::path& program) {
    tallowen::platform::log_info("tallowen::app", "program file {} removed: ending", program.string());
    tallowen::runtime::APP_EXITING.store(true);
    shell.request_exit(0);
  });
  if (!removal) tallowen::platform::log_warn("tallowen::app", "{}", removal.error());
  tallowen::app::end_process(tallowen::app::run(app));
}
