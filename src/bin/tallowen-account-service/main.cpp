// tallowen-account-service: the local account service of the desktop user. Listens on the user's own Unix socket
// (in the user's runtime folder; or the socket systemd hands over when it starts the service on demand, or a
// loopback port when told one) until SIGINT or SIGTERM, or until its program file is removed and not replaced,
// and keeps accounts, study rooms and feature requests in its data folder; its log (e-mail verification codes
// among it) goes to standard output. `--last-code` prints the newest verification code still valid instead, for
// the user reading it off this computer.
#include <charconv>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "bin/tallowen-account-service/saved_data.hpp"
#include "bin/tallowen-account-service/service.hpp"
#include "platform/app_dirs.hpp"
#include "platform/clock.hpp"
#include "platform/event.hpp"
#include "platform/free_memory.hpp"
#include "platform/loopback_service.hpp"
#include "platform/program_file.hpp"
#include "platform/stop_signals.hpp"
#include "tallowen/config.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: tallowen-account-service [--socket PATH | --port N] [--max-devices N] [--data-dir FOLDER | --in-memory] "
    "[--help] [--version]\n"
    "       tallowen-account-service --last-code [--data-dir FOLDER]";

void print_usage() { fmt::print(stderr, "{}\n", kUsage); }

// On standard output, before anything else is opened or bound.
void print_help() {
  fmt::print("{0}\n\n"
             "Tallowen's local account service for the desktop user: accounts, devices, study rooms and feature\n"
             "requests kept on this computer. It listens on the user's own socket ($XDG_RUNTIME_DIR/{1}/{2}, or\n"
             "~/.cache/{1}/{2} without one, or the socket systemd hands over) until SIGINT or SIGTERM; its log,\n"
             "e-mail verification codes among it, goes to standard output.\n"
             "\n"
             "  --socket PATH      listen on the Unix socket PATH instead\n"
             "  --port N           listen on 127.0.0.1 port N instead (callers check that it is theirs)\n"
             "  --max-devices N    devices per account\n"
             "  --data-dir FOLDER  keep the data in FOLDER (default ~/.local/share/tallowen-account-service)\n"
             "  --in-memory        keep nothing on disk\n"
             "  --last-code        print the newest verification code still valid, and end\n"
             "  --help             print this help\n"
             "  --version          print the version\n",
             kUsage, tallowen::config::kAccountServiceFolder, tallowen::config::kAccountServiceSocket);
}

bool parse_number(std::string_view text, unsigned long max, unsigned long& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && out <= max;
}

// Prints the newest code still valid in the saved data: 0 when there is one, 1 otherwise.
int print_last_code(const std::filesystem::path& folder) {
  const auto loaded = tallowen::account_service::read_state(folder);
  const int64_t now = tallowen::platform::clock().wall_ms();
  const auto pending = loaded && loaded->state
                           ? tallowen::account_service::newest_pending_code(loaded->state->value("accounts", nlohmann::json()), now)
                           : std::nullopt;
  if (!pending) {
    fmt::print(stderr, "tallowen-account-service: no verification code is waiting (in {})\n", folder.string());
    return 1;
  }
  const tallowen::platform::LocalTime until = tallowen::platform::clock().local_time(pending->expires_at_ms);
  fmt::print("{}  (for {}, valid until {:02}:{:02})\n", pending->code, pending->email, until.hour, until.minute);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every connection has a thread; they share two heap arenas, and a large request's buffers go back at once.
  tallowen::platform::share_heap_arenas();
  tallowen::platform::unpool_large_blocks();
  tallowen::account_service::ServiceOptions options;
  options.record_requests = false;
  bool in_memory = false;
  bool last_code = false;
  std::optional<uint16_t> port;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    unsigned long value = 0;
    if (arg == "--help") {
      print_help();
      return 0;
    }
    if (arg == "--version") {
      fmt::print("tallowen-account-service {}\n", tallowen::config::kVersion);
      return 0;
    }
    if (arg == "--port" && i + 1 < argc && parse_number(argv[i + 1], 65535, value) && !options.socket_path) {
      port = static_cast<uint16_t>(value);
      ++i;
    } else if (arg == "--socket" && i + 1 < argc && *argv[i + 1] == '/' && !port) {
      options.socket_path = std::filesystem::path(argv[i + 1]);
      ++i;
    } else if (arg == "--max-devices" && i + 1 < argc && parse_number(argv[i + 1], 1'000'000, value)) {
      options.max_devices = value;
      ++i;
    } else if (arg == "--data-dir" && i + 1 < argc && *argv[i + 1] != '\0' && !in_memory) {
      options.data_dir = std::filesystem::absolute(argv[i + 1]);
      ++i;
    } else if (arg == "--in-memory" && !options.data_dir && !last_code) {
      in_memory = true;
    } else if (arg == "--last-code" && !in_memory) {
      last_code = true;
    } else {
      print_usage();
      return 2;
    }
  }
  if (last_code && (port || options.socket_path)) {
    print_usage();
    return 2;
  }
  if (!in_memory && !options.data_dir) {
    auto folder = tallowen::account_service::default_data_dir();
    if (!folder) {
      fmt::print(stderr, "tallowen-account-service: no data folder: {}\n", folder.error());
      return 1;
    }
    options.data_dir = std::move(*folder);
  }
  if (last_code) return print_last_code(*options.data_dir);

  options.listening_socket = tallowen::platform::activated_socket();
  if (port) {
    options.port = *port;
  } else if (!options.socket_path) {
    options.socket_path = tallowen::platform::account_service_socket();
  }
  options.log = [](std::string_view line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
  };

  // A stop signal ends the service, and so does the removal of its program file (the package removed, not
  // upgraded). The signals are blocked before any other thread starts, so that every thread inherits the mask.
  tallowen::platform::Event stop;
  auto signals = tallowen::platform::watch_stop_signals([&stop](std::string_view) { stop.set(); });
  if (!signals) {
    fmt::print(stderr, "tallowen-account-service: stop signals not watched: {}\n", signals.error());
    return 1;
  }
  auto removal = tallowen::platform::watch_own_program_file([&stop, &options](const std::filesystem::path& program) {
    options.log(fmt::format("program file {} removed: stopping", program.string()));
    stop.set();
  });
  if (!removal) options.log(removal.error());

  tallowen::account_service::AccountService service(options);
  auto started = service.start();
  if (!started) {
    fmt::print(stderr, "{}\n", started.error());
    return 1;
  }
  fmt::print("tallowen-account-service listening on {}\n", service.listening_at());
  std::fflush(stdout);
  stop.wait();
  service.stop();
  return 0;
}
