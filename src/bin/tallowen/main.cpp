// The desktop application: the GTK shell, the application handle with the command line, then `run`, which
// builds everything, runs the event loop on this (main) thread and answers the exit code. Two development aids
// for the end-to-end tests change nothing else: `--automation` lets a WebDriver client drive the window, and
// `--account-service=URL` points the program at a local account service on another loopback port.
// Started with `--render-icons SIZE`, the program is instead the helper that renders other programs' icons for
// the installed-applications list (platform/icon_helper.hpp), so that their image loaders stay out of the
// window's process.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/app.hpp"
#include "app/startup.hpp"
#include "cloud/request.hpp"
#include "cloud/service_switch.hpp"
#include "platform/free_memory.hpp"
#include "platform/icon_helper.hpp"
#include "platform/icon_image.hpp"
#include "platform/linux/pixbuf/pixbuf_icon_renderer.hpp"
#include "shell/gtk_shell.hpp"
#include "tallowen/config.hpp"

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
  if (*local_service) tallowen::cloud::use_account_service_url(**local_service);
  tallowen::platform::install_icon_renderer(tallowen::platform::render_icons_in_child);
  tallowen::shell::GtkShell shell({.automation = std::ranges::find(arguments, "--automation") != arguments.end()});
  tallowen::runtime::App app(shell, std::move(arguments));
  tallowen::app::end_process(tallowen::app::run(app));
}
