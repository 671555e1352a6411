// The desktop application: the GTK shell, the application handle with the command line, then `run`, which
// builds everything, runs the event loop on this (main) thread and answers the exit code. `--automation` (a
// development aid for the end-to-end tests) lets a WebDriver client drive the window; it changes nothing else.
#include <algorithm>
#include <string>
#include <vector>

#include "runtime/app.hpp"
#include "app/startup.hpp"
#include "platform/icon_image.hpp"
#include "platform/linux/pixbuf/pixbuf_icon_renderer.hpp"
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  tallowen::platform::install_icon_renderer(tallowen::platform::render_icon_with_pixbuf);
  tallowen::shell::GtkShell shell({.automation = std::ranges::find(arguments, "--automation") != arguments.end()});
  tallowen::runtime::App app(shell, std::move(arguments));
  tallowen::app::end_process(tallowen::app::run(app));
}
