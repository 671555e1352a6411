// tallowen-account-service: the local account service of the desktop user. Listens on a loopback address (the
// build's port unless told another, or the socket systemd hands over when it starts the service on demand) until
// SIGINT or SIGTERM, and keeps accounts, study rooms and feature requests in its data folder; its log (e-mail
// verification codes among it) goes to standard output.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "bin/tallowen-account-service/saved_data.hpp"
#include "bin/tallowen-account-service/service.hpp"
#include "platform/loopback_service.hpp"
#include "tallowen/config.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: tallowen-account-service [--port N] [--max-devices N] [--data-dir FOLDER | --in-memory] [--help] "
    "[--version]";

void print_usage() { fmt::print(stderr, "{}\n", kUsage); }

// On standard output, before anything else is opened or bound.
void print_help() {
  fmt::print("{}\n\n"
             "Tallowen's local account service for the desktop user: accounts, devices, study rooms and feature\n"
             "requests kept on this computer. It listens on 127.0.0.1 (the port systemd hands over, else the\n"
             "build's port) until SIGINT or SIGTERM; its log, e-mail verification codes among it, goes to\n"
             "standard output.\n"
             "\n"
             "  --port N           listen on port N\n"
             "  --max-devices N    devices per account\n"
             "  --data-dir FOLDER  keep the data in FOLDER (default ~/.local/share/tallowen-account-service)\n"
             "  --in-memory        keep nothing on disk\n"
             "  --help             print this help\n"
             "  --version          print the version\n",
             kUsage);
}

bool parse_number(std::string_view text, unsigned long max, unsigned long& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  tallowen::account_service::ServiceOptions options;
  options.port = static_cast<uint16_t>(tallowen::config::kLocalAccountServicePort);
  options.record_requests = false;
  bool in_memory = false;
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
    if (arg == "--port" && i + 1 < argc && parse_number(argv[i + 1], 65535, value)) {
      options.port = static_cast<uint16_t>(value);
      ++i;
    } else if (arg == "--max-devices" && i + 1 < argc && parse_number(argv[i + 1], 1'000'000, value)) {
      options.max_devices = value;
      ++i;
    } else if (arg == "--data-dir" && i + 1 < argc && *argv[i + 1] != '\0' && !in_memory) {
      options.data_dir = std::filesystem::absolute(argv[i + 1]);
      ++i;
    } else if (arg == "--in-memory" && !options.data_dir) {
      in_memory = true;
    } else {
      print_usage();
      return 2;
    }
  }
  if (!in_memory && !options.data_dir) {
    auto folder = tallowen::account_service::default_data_dir();
    if (!folder) {
      fmt::print(stderr, "tallowen-account-service: no data folder: {}\n", folder.error());
      return 1;
    }
    options.data_dir = std::move(*folder);
  }
  options.listening_socket = tallowen::platform::activated_socket();
  options.log = [](std::string_view line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
  };

  // The signals are taken synchronously by this thread; the serving threads inherit the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tallowen::account_service::AccountService service(options);
  auto port = service.start();
  if (!port) {
    fmt::print(stderr, "{}\n", port.error());
    return 1;
  }
  fmt::print("tallowen-account-service listening on {}\n", service.base_url());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}
