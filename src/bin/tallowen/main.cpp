// The desktop application: the GTK shell, the application handle with the command line, then `run`, which
// builds everything, runs the event loop on this (main) thread and answers the exit code. Two development aids
// for the end-to-end tests change nothing else: `--automation` lets a WebDriver client drive the window, and
// `--account-service=URL` points the program at a local account service on another loopback port.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/app.hpp"
#include "app/startup.hpp"
#include "cloud/request.hpp"
#include "cloud/service_switch.hpp"
#include "platform/icon_image.hpp"
#include "platform/linux/pixbuf/pixbuf_icon_renderer.hpp"
#include "shell/gtk_shell.hpp"
#include "tallowen/config.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto local_service = tallowen::cloud::account_service_switch(arguments, tallowen::config::kServiceBaseUrl);
  if (!local_service) {
    std::fprintf(stderr, "tallowen: %s\n", local_service.error().c_str());
    return 2;
  }
  if (*local_service) tallowen::cloud::use_account_service(**local_service, tallowen::cloud::http_client());
  tallowen::platform::install_icon_renderer(tallowen::platform::render_icon_with_pixbuf);
  tallowen::shell::GtkShell shell({.automation = std::ranges::find(arguments, "--automation") != arguments.end()});
  tallowen::runtime::App app(shell, std::move(arguments));
  tallowen::app::end_process(tallowen::app::run(app));
}
