// Cold start of the desktop window, as a user would time it from outside: the built `tallowen` program next to a
// bare web view (bench/bare_window: a plain WebKitGTK 4.1 window of the same size with the application's hardware
// acceleration policy and a small static page of its own, nothing else of the application), and to the same bare
// window with that page drawn by React as the front end is built (what the front end's stack alone costs). All
// run under a private X server (Xvfb, black root), in turn, 5 times each, each in a fresh HOME.
//   first paint: milliseconds from the spawn of the program until the screen shows at least 24 colours on a grid
//   of every 6th pixel (drawn text and pictures, not an empty or one-coloured window); no mark inside the page.
//   PSS: the program and every process below it (WebKit's web and network processes), 10 s after the start;
//   the local account service a development build starts below it stands in for a remote server and is not
//   counted.
//   set-up: the application's own figure from its log ("set-up finished in N ms"), from the start of its set-up
//   until the last step that runs from the event loop.
// Printed: each round, then the medians with the ratios application / bare window and React page / bare window,
// each with the machine's load averages (1, 5 and 15 minutes) at that moment. TALLOWEN_BENCH_PROGRAMS=<folder>
// measures the `tallowen` built there instead (an earlier version, against the same bare window).
//
// Idle window (BM_IdleWindowWithAndWithoutMotion): what a page shown in front costs while nothing changes on it,
// with the desktop's animations on and with reduced motion (GTK's gtk-enable-animations=0, which the page sees as
// prefers-reduced-motion), in turn, in the same run. Two pages: the first screen of a new user (the onboarding's
// greeting) and the focus page of a running session (an account of the local account service this benchmark
// runs, signed in through the window, which WebKitWebDriver drives). Once the page shows and 5 s more have
// passed, the CPU time (user + system, /proc/PID/stat) of the program and of its web processes over two windows
// of 40 s in a row, as a share of one core: "shown" (the page just shown, the last input a few seconds before) and
// "left alone" (the next 40 s, when the window has had no input for more than 30 s, as a page left open for a
// session is); nothing touches the window meanwhile. Printed: each round with the animations still running at the
// end, then the means side by side with their ratios.
//
// Home and Schedules (BM_HomeAndSchedulesEmptyBesideLarge): in one window signed in to the local account service,
// the profile's store holds in turn nothing and a large profile (50 blocklists of 200 sites, a week of 35 blocks);
// each screen is opened from the devices screen, timed in the page from the address change to the frame after
// the screen shows everything the store gave it. Printed: each round, then the medians of 6, empty beside large,
// with their ratio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "bin/tallowen-account-service/service.hpp"
#include "support/port_reservation.hpp"
#include "support/webdriver.hpp"

// Last: Xlib's macros (Status, None, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRuns = 5;
constexpr auto kPssAfter = 10s;
constexpr auto kPaintDeadline = 60s;
// A painted page has text and pictures: far more distinct colours on the sampling grid than an empty window.
constexpr std::size_t kPaintedColours = 24;

// ---- the measuring side ----

// A program started by the benchmark with its output in a file; ended (its processes with it) when the object goes.
class Started {
 public:
  Started(const std::vector<std::string>& argv, const std::map<std::string, std::string>& set_env,
          const std::vector<std::string>& unset_env, const std::filesystem::path& output) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const std::string name = text.substr(0, text.find('='));
      if (set_env.contains(name) || std::ranges::find(unset_env, name) != unset_env.end()) continue;
      environment.push_back(text);
    }
    for (const auto& [name, value] : set_env) environment.push_back(name + "=" + value);
    std::vector<char*> env_pointers;
    for (std::string& entry : environment) env_pointers.push_back(entry.data());
    env_pointers.push_back(nullptr);
    std::vector<std::string> arguments = argv;
    std::vector<char*> arg_pointers;
    for (std::string& argument : arguments) arg_pointers.push_back(argument.data());
    arg_pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawn(&pid_, arg_pointers[0], &actions, nullptr, arg_pointers.data(), env_pointers.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Started() { stop(); }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t pid() const { return pid_; }

  // Ends the program (politely first) and waits a while for the processes it started to follow it.
  void stop() {
    if (pid_ <= 0) return;
    const std::vector<pid_t> below = descendants(pid_);
    ::kill(pid_, SIGTERM);
    if (!reaped_within(5s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    const auto deadline = Clock::now() + 10s;
    for (pid_t child : below) {
      while (::kill(child, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
      if (::kill(child, 0) == 0) ::kill(child, SIGKILL);
    }
    pid_ = -1;
  }

  // Every process below `root` (children, their children, ...).
  static std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      std::getline(stat, text);
      const std::size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      children[parent].push_back(static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
      const pid_t next = pending.back();
      pending.pop_back();
      for (pid_t child : children[next]) {
        found.push_back(child);
        pending.push_back(child);
      }
    }
    return found;
  }

 private:
  bool reaped_within(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  pid_t pid_ = -1;
};

// Proportional set size of one process in KiB (0 when it is gone).
std::uint64_t pss_kib(pid_t pid) {
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) return std::stoull(line.substr(4));
  }
  return 0;
}

// Whether the process runs the local account service (a development build's stand-in for the remote one).
bool account_service_stand_in(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error).filename() ==
         "tallowen-account-service";
}

double tree_pss_mib(pid_t root) {
  std::uint64_t total = pss_kib(root);
  for (pid_t pid : Started::descendants(root)) {
    if (!account_service_stand_in(pid)) total += pss_kib(pid);
  }
  return static_cast<double>(total) / 1024.0;
}

// The private X server, started with a black root so that an empty screen has one colour.
class PrivateX {
 public:
  PrivateX() {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1440x900x24", "-br", "-nolisten",
                                     "tcp", "-noreset"};
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    if (::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, pointers.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    std::string number;
    char c = 0;
    while (pid_ > 0 && ::read(pipe_ends[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(pipe_ends[0]);
    if (number.empty()) return;
    display_name_ = ":" + number;
    display_ = XOpenDisplay(display_name_.c_str());
  }
  ~PrivateX() {
    if (display_ != nullptr) XCloseDisplay(display_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateX(const PrivateX&) = delete;
  PrivateX& operator=(const PrivateX&) = delete;

  bool ready() const { return display_ != nullptr; }
  const std::string& name() const { return display_name_; }

  // How many distinct colours the screen shows on a grid of every 6th pixel.
  std::size_t colours_on_screen() {
    const Window root = DefaultRootWindow(display_);
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, root, &attributes);
    XImage* image = XGetImage(display_, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    std::set<unsigned long> colours;
    for (int y = 0; y < attributes.height; y += 6) {
      for (int x = 0; x < attributes.width; x += 6) colours.insert(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return colours.size();
  }

 private:
  pid_t pid_ = -1;
  std::string display_name_;
  Display* display_ = nullptr;
};

// The private desktop a measured program runs on: the X server and a fresh HOME with its XDG folders, nothing of
// the session this runs in.
std::map<std::string, std::string> desktop_of(const PrivateX& x, const std::filesystem::path& home) {
  return {{"DISPLAY", x.name()},
          {"HOME", (home / "home").string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_STATE_HOME", (home / "state").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"XDG_RUNTIME_DIR", (home / "runtime").string()},
          {"GDK_BACKEND", "x11"},
          {"NO_AT_BRIDGE", "1"}};
}
const std::vector<std::string> kLeftOutOfDesktop = {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "TALLOWEN_SYSROOT"};

struct Launch {
  double first_paint_ms = 0;
  double pss_mib = 0;
  double setup_ms = 0;  // the application only; 0 for the bare window
};

std::filesystem::path built_program() { return tallowen::bench::programs_folder() / "tallowen"; }

// The bare web view (bench/bare_window), built beside this benchmark, showing the page at `file`.
std::vector<std::string> bare_window(const std::filesystem::path& file) {
  return {(tallowen::bench::build_folder() / "bench_bare_window").string(), file.string()};
}

// The set-up time the application logged under `state_home`, 0 when no log line gives it.
double logged_setup_ms(const std::filesystem::path& state_home) {
  constexpr std::string_view kLine = "set-up finished in ";
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(state_home, error)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path());
    for (std::string line; std::getline(file, line);) {
      const std::size_t at = line.find(kLine);
      if (at != std::string::npos) return std::strtod(line.c_str() + at + kLine.size(), nullptr);
    }
  }
  return 0;
}

// One cold start in a fresh HOME: the time to the painted page, then the PSS 10 s after the start.
std::optional<Launch> launch_once(PrivateX& x, const std::vector<std::string>& argv, std::string& why) {
  char pattern[] = "/tmp/tallowen-window-bench-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(pattern);
  for (const char* folder : {"data", "config", "state", "cache", "home", "runtime"})
    std::filesystem::create_directories(home / folder);
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  const auto clean = [&home] {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  };

  const auto empty_until = Clock::now() + 10s;
  while (x.colours_on_screen() > 1 && Clock::now() < empty_until) std::this_thread::sleep_for(50ms);

  const auto start = Clock::now();
  Started program(argv,
                  desktop_of(x, home), kLeftOutOfDesktop, home / "output.log");
  if (program.pid() <= 0) {
    why = "the program did not start";
    clean();
    return std::nullopt;
  }
  std::optional<Clock::time_point> painted;
  while (!painted && Clock::now() - start < kPaintDeadline) {
    if (x.colours_on_screen() >= kPaintedColours) painted = Clock::now();
    else std::this_thread::sleep_for(2ms);
  }
  if (!painted) {
    why = fmt::format("no painted page within {} s (see {})", kPaintDeadline.count(), (home / "output.log").string());
    program.stop();
    return std::nullopt;
  }
  std::this_thread::sleep_until(start + kPssAfter);
  Launch launch;
  launch.first_paint_ms = std::chrono::duration<double, std::milli>(*painted - start).count();
  launch.pss_mib = tree_pss_mib(program.pid());
  launch.setup_ms = logged_setup_ms(home / "state");
  program.stop();
  clean();
  return launch;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void BM_ColdStartNextToBareWindow(benchmark::State& state) {
  if (!std::filesystem::exists(built_program())) {
    state.SkipWithError("tallowen is not built");
    return;
  }
  PrivateX x;
  if (!x.ready()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  std::vector<Launch> application;
  std::vector<Launch> bare;
  std::vector<Launch> react;
  fmt::print("before the runs: {}\n", tallowen::bench::load_averages());
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      std::string why;
      auto app_launch = launch_once(x, {built_program().string()}, why);
      if (!app_launch) {
        state.SkipWithError(("the application: " + why).c_str());
        return;
      }
      auto bare_launch = launch_once(x, bare_window(TALLOWEN_BARE_PAGE), why);
      if (!bare_launch) {
        state.SkipWithError(("the bare window: " + why).c_str());
        return;
      }
      auto react_launch = launch_once(x, bare_window(TALLOWEN_BARE_REACT_PAGE), why);
      if (!react_launch) {
        state.SkipWithError(("the React page: " + why).c_str());
        return;
      }
      fmt::print(
          "run {}: application {:5.0f} ms {:6.1f} MiB (set-up {:.0f} ms) | bare window {:5.0f} ms {:6.1f} MiB | "
          "React page {:5.0f} ms {:6.1f} MiB | application {:.2f}x {:.2f}x, React page {:.2f}x {:.2f}x | {}\n",
          run + 1, app_launch->first_paint_ms, app_launch->pss_mib, app_launch->setup_ms, bare_launch->first_paint_ms,
          bare_launch->pss_mib, react_launch->first_paint_ms, react_launch->pss_mib,
          app_launch->first_paint_ms / bare_launch->first_paint_ms, app_launch->pss_mib / bare_launch->pss_mib,
          react_launch->first_paint_ms / bare_launch->first_paint_ms, react_launch->pss_mib / bare_launch->pss_mib,
          tallowen::bench::load_averages());
      std::fflush(stdout);
      application.push_back(*app_launch);
      bare.push_back(*bare_launch);
      react.push_back(*react_launch);
    }
  }
  const auto figures = [](const std::vector<Launch>& launches, double Launch::*field) {
    std::vector<double> values;
    for (const Launch& launch : launches) values.push_back(launch.*field);
    return values;
  };
  const double app_paint = median(figures(application, &Launch::first_paint_ms));
  const double bare_paint = median(figures(bare, &Launch::first_paint_ms));
  const double react_paint = median(figures(react, &Launch::first_paint_ms));
  const double app_pss = median(figures(application, &Launch::pss_mib));
  const double bare_pss = median(figures(bare, &Launch::pss_mib));
  const double react_pss = median(figures(react, &Launch::pss_mib));
  fmt::print("median first paint: application {:.0f} ms, bare window {:.0f} ms ({:.2f}x), "
             "React page {:.0f} ms ({:.2f}x)\n",
             app_paint, bare_paint, app_paint / bare_paint, react_paint, react_paint / bare_paint);
  fmt::print("median PSS after 10 s: application {:.1f} MiB, bare window {:.1f} MiB ({:.2f}x), "
             "React page {:.1f} MiB ({:.2f}x)\n",
             app_pss, bare_pss, app_pss / bare_pss, react_pss, react_pss / bare_pss);
  const double app_setup = median(figures(application, &Launch::setup_ms));
  fmt::print("median set-up of the application: {:.0f} ms\n", app_setup);
  fmt::print("after the runs: {}\n", tallowen::bench::load_averages());
  state.counters["app_paint_ms"] = app_paint;
  state.counters["bare_paint_ms"] = bare_paint;
  state.counters["app_pss_mib"] = app_pss;
  state.counters["bare_pss_mib"] = bare_pss;
  state.counters["paint_ratio"] = app_paint / bare_paint;
  state.counters["pss_ratio"] = app_pss / bare_pss;
  state.counters["react_paint_ratio"] = react_paint / bare_paint;
  state.counters["react_pss_ratio"] = react_pss / bare_pss;
  state.counters["app_setup_ms"] = app_setup;
}
BENCHMARK(BM_ColdStartNextToBareWindow)->Iterations(1)->Unit(benchmark::kSecond);

// ---- the idle window ----

constexpr int kIdleRounds = 2;
constexpr auto kIdleSettle = 5s;
constexpr auto kIdleWindow = 40s;
constexpr const char* kIdlePassword = "correct horse battery";

// CPU seconds (user + system) the process has used so far; 0 once it is gone.
double cpu_seconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text;
  std::getline(stat, text);
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long user = 0;
  unsigned long long system = 0;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && rest >> field; ++number) {
    if (number == 14) user = std::stoull(field);
    if (number == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string program_name(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error).filename().string();
}

// The application below the driver and its web processes (not the network process, not the driver).
std::vector<pid_t> window_processes(pid_t driver) {
  std::vector<pid_t> found;
  for (pid_t pid : Started::descendants(driver)) {
    if (program_name(pid) != "tallowen") continue;
    found.push_back(pid);
    for (pid_t below : Started::descendants(pid)) {
      if (program_name(below) == "WebKitWebProcess") found.push_back(below);
    }
  }
  return found;
}

enum class IdlePage { first_screen, focus_page };

struct IdleFigure {
  double shown_percent = 0;       // of one core, the first window
  double left_alone_percent = 0;  // the second window
  std::string animations;         // the page's running animations, after the measure
};

// One command through the page's bridge, as the front end sends it.
tallowen::Result<nlohmann::json> through_page(tallowen::test::WebDriverSession& window, const std::string& command,
                                              const nlohmann::json& args) {
  auto reply = window.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.webkit.messageHandlers.tallowen.postMessage({ token: window.__TALLOWEN__.token, kind: 'invoke',"
      "  command: arguments[0], args: arguments[1] }).then((text) => done(JSON.parse(text)), (error) => done({ ok: false, error: String(error) }));",
      nlohmann::json::array({command, args}));
  if (!reply) return std::unexpected(reply.error());
  if (!reply->is_object() || !reply->value("ok", false)) return std::unexpected(command + ": " + reply->dump());
  return reply->value("value", nlohmann::json());
}

// Signs the account in through the window's sign-in screen (reached from the onboarding); ends on Home. Answers
// the account's scope, which the page's writes carry.
tallowen::Result<nlohmann::json> sign_in_to_home(tallowen::test::WebDriverSession& window, const std::string& email) {
  // The first Home opens its tutorial by itself, an animated page of its own: seen already.
  if (auto stored = window.execute("localStorage.setItem('orvane.tuto.home.v1', '1'); return true;"); !stored)
    return tallowen::fail(stored.error());
  if (auto link = window.click_css("//button[normalize-space()='Login']"); !link) return tallowen::fail(link.error());
  if (auto screen = window.wait_for("#sign-in-email", 30s); !screen) return tallowen::fail(screen.error());
  if (auto typed = window.type_css("#sign-in-email", email); !typed) return tallowen::fail(typed.error());
  if (auto typed = window.type_css("#sign-in-password", kIdlePassword); !typed) return tallowen::fail(typed.error());
  if (auto sent = window.click_css("//button[normalize-space()='Sign in']"); !sent) return tallowen::fail(sent.error());
  if (auto home = window.wait_for("[data-testid='home-greeting']", 60s); !home) return tallowen::fail(home.error());
  const auto status = through_page(window, "auth_status", nlohmann::json::object());
  if (!status) return tallowen::fail(status.error());
  return nlohmann::json{{"userId", status->value("user_id", "")}, {"generation", status->value("generation", 0)}};
}

// Signs the account in and starts a one-hour session of it; ends on the focus page.
tallowen::Result<void> show_focus_page(tallowen::test::WebDriverSession& window, const std::string& email) {
  const auto scope = sign_in_to_home(window, email);
  if (!scope) return tallowen::fail(scope.error());
  const nlohmann::json input = {{"name", "Deep work"},
                                {"total_seconds", 3600},
                                {"executables", nlohmann::json::array({"tallowen-bench-idle.exe"})},
                                {"hard_lock", false}};
  if (auto started = through_page(window, "start_session", {{"input", input}, {"expected", *scope}}); !started)
    return tallowen::fail(started.error());
  if (auto page = window.wait_for("[data-focus-page][data-phase='running']", 30s); !page)
    return tallowen::fail(page.error());
  return {};
}

// A fresh HOME with its XDG folders for one program, removed afterwards.
class FreshHome {
 public:
  explicit FreshHome(bool reduced_motion) {
    char pattern[] = "/tmp/tallowen-driven-bench-XXXXXX";
    path_ = ::mkdtemp(pattern);
    for (const char* folder : {"data", "config", "state", "cache", "home", "runtime"})
      std::filesystem::create_directories(path_ / folder);
    std::filesystem::permissions(path_ / "runtime", std::filesystem::perms::owner_all);
    if (reduced_motion) {
      std::filesystem::create_directories(path_ / "config" / "gtk-3.0");
      std::ofstream(path_ / "config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-enable-animations=0\n";
    }
  }
  ~FreshHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FreshHome(const FreshHome&) = delete;
  FreshHome& operator=(const FreshHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The program started by WebKitWebDriver on the private desktop, using the local account service, with the
// driver's session on its window; the window closes and the driver ends when the object goes.
class DrivenWindow {
 public:
  DrivenWindow(PrivateX& x, tallowen::account_service::AccountService& service, const std::filesystem::path& home) {
    auto port = tallowen::test::PortReservation::take(tallowen::test::PortReservation::Protocol::tcp, {"127.0.0.1"});
    if (!port) {
      why_ = port.error();
      return;
    }
    port_ = std::move(*port);
    driver_ = std::make_unique<Started>(
        std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--host=127.0.0.1", fmt::format("--port={}", port_->port())},
        desktop_of(x, home), kLeftOutOfDesktop, home / "driver.log");
    httplib::Client status("127.0.0.1", port_->port());
    const auto answer_by = Clock::now() + 30s;
    while (!status.Get("/status") && Clock::now() < answer_by) std::this_thread::sleep_for(100ms);
    const nlohmann::json capabilities = {
        {"webkitgtk:browserOptions",
         {{"binary", built_program().string()},
          {"args", nlohmann::json::array({"--automation", "--account-service=" + service.base_url()})}}}};
    auto window = tallowen::test::WebDriverSession::open(port_->port(), capabilities, 90s);
    if (!window) {
      why_ = window.error();
      return;
    }
    window_ = std::move(*window);
    if (auto first = window_->wait_for("[data-stage-step='intro'][data-active='true']", 60s); !first)
      why_ = "the first screen: " + first.error();
  }
  ~DrivenWindow() {
    window_.reset();  // closes the program's window
    if (driver_) driver_->stop();
  }
  DrivenWindow(const DrivenWindow&) = delete;
  DrivenWindow& operator=(const DrivenWindow&) = delete;

  // Null when the window did not open (why() says).
  tallowen::test::WebDriverSession* window() const { return why_.empty() ? window_.get() : nullptr; }
  const std::string& why() const { return why_; }
  pid_t driver_pid() const { return driver_ ? driver_->pid() : -1; }

 private:
  std::unique_ptr<tallowen::test::PortReservation> port_;
  std::unique_ptr<Started> driver_;
  std::unique_ptr<tallowen::test::WebDriverSession> window_;
  std::string why_;
};

// What this machine lacks to drive the real window (null when nothing).
const char* driven_window_missing() {
  if (!std::filesystem::exists(built_program())) return "tallowen is not built";
  if (!std::filesystem::exists("/usr/bin/WebKitWebDriver"))
    return "WebKitWebDriver is not installed (Debian package webkit2gtk-driver)";
  return nullptr;
}

// A verified account of the local account service, with kIdlePassword.
void make_verified_account(tallowen::account_service::AccountService& service, const std::string& email) {
  const auto made = service.accounts().register_account({{"email", email}, {"password", kIdlePassword}});
  const std::string token = made.body ? made.body->value("token", "") : "";
  service.accounts().verify_email(token, {{"code", service.accounts().verification_code(email).value_or("")}});
}

// One measure: the program started by WebKitWebDriver in a fresh HOME, `page` shown, then its CPU over the window.
std::optional<IdleFigure> idle_once(PrivateX& x, tallowen::account_service::AccountService& service, IdlePage page,
                                    bool reduced_motion, const std::string& email, std::string& why) {
  const FreshHome home(reduced_motion);
  DrivenWindow driven(x, service, home.path());
  tallowen::test::WebDriverSession* window = driven.window();
  if (window == nullptr) {
    why = driven.why();
    return std::nullopt;
  }
  if (auto focus = page == IdlePage::focus_page ? show_focus_page(*window, email) : tallowen::Result<void>{}; !focus) {
    why = "the focus page: " + focus.error();
    return std::nullopt;
  }
  std::this_thread::sleep_for(kIdleSettle);
  const std::vector<pid_t> measured = window_processes(driven.driver_pid());
  const auto total = [&measured] {
    double seconds = 0;
    for (pid_t pid : measured) seconds += cpu_seconds(pid);
    return seconds;
  };
  const auto share = [&total](double& percent) {
    const double before = total();
    const auto from = Clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    percent = 100.0 * (total() - before) / std::chrono::duration<double>(Clock::now() - from).count();
  };
  IdleFigure figure;
  share(figure.shown_percent);
  share(figure.left_alone_percent);
  const auto running = window->execute(
      "return [...new Set(document.getAnimations().filter((a) => a.playState === 'running')"
      "  .map((a) => a.animationName || a.transitionProperty || a.constructor.name))].sort().join(' ');");
  figure.animations = running && running->is_string() ? running->get<std::string>() : "?";
  if (measured.size() < 2) {
    why = "the web process was not found";
    return std::nullopt;
  }
  return figure;
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double value : values) sum += value;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

void BM_IdleWindowWithAndWithoutMotion(benchmark::State& state) {
  if (const char* missing = driven_window_missing()) {
    state.SkipWithError(missing);
    return;
  }
  PrivateX x;
  if (!x.ready()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  tallowen::account_service::AccountService service;
  if (auto started = service.start(); !started) {
    state.SkipWithError(("the local account service: " + started.error()).c_str());
    return;
  }
  const struct {
    IdlePage page;
    const char* name;
  } pages[] = {{IdlePage::first_screen, "first screen"}, {IdlePage::focus_page, "focus page with a session"}};
  // By page and window ("shown", "left alone").
  std::map<std::string, std::vector<double>> normal;
  std::map<std::string, std::vector<double>> reduced;
  int accounts = 0;
  fmt::print("before the runs: {}\n", tallowen::bench::load_averages());
  for (auto _ : state) {
    for (int round = 1; round <= kIdleRounds; ++round) {
      for (const auto& shown : pages) {
        for (const bool reduced_motion : {false, true}) {
          // A verified account for each window that signs in.
          const std::string email = fmt::format("idle{}@example.test", ++accounts);
          make_verified_account(service, email);
          std::string why;
          const auto figure = idle_once(x, service, shown.page, reduced_motion, email, why);
          if (!figure) {
            state.SkipWithError(fmt::format("{}: {}", shown.name, why).c_str());
            return;
          }
          auto& kept = reduced_motion ? reduced : normal;
          kept[std::string(shown.name) + ", shown"].push_back(figure->shown_percent);
          kept[std::string(shown.name) + ", left alone"].push_back(figure->left_alone_percent);
          fmt::print("round {}: {} with {}: shown {:5.1f}%, left alone {:5.1f}% of a core | running at the end: {} | {}\n",
                     round, shown.name, reduced_motion ? "reduced motion" : "animations on", figure->shown_percent,
                     figure->left_alone_percent, figure->animations.empty() ? "none" : figure->animations,
                     tallowen::bench::load_averages());
          std::fflush(stdout);
        }
      }
    }
  }
  for (const auto& shown : pages) {
    for (const char* window : {"shown", "left alone"}) {
      const std::string name = fmt::format("{}, {}", shown.name, window);
      const double on = mean(normal[name]);
      const double off = mean(reduced[name]);
      fmt::print("mean over {} s, {}: animations on {:.1f}% of a core, reduced motion {:.1f}% ({:.2f}x)\n",
                 kIdleWindow.count(), name, on, off, on / off);
      std::string key = fmt::format("{}_{}", shown.page == IdlePage::first_screen ? "first_screen" : "focus_page",
                                    std::string(window) == "shown" ? "shown" : "alone");
      state.counters[key + "_pct"] = on;
      state.counters[key + "_ratio"] = on / off;
    }
  }
  fmt::print("after the runs: {}\n", tallowen::bench::load_averages());
}
BENCHMARK(BM_IdleWindowWithAndWithoutMotion)->Iterations(1)->Unit(benchmark::kSecond);

// ---- Home and Schedules, an empty profile beside a large one ----

constexpr int kProfileRounds = 6;
constexpr int kLargeBlocklists = 50;
constexpr int kSitesEach = 200;
constexpr int kLargeWeekBlocks = 35;

// The stored lists of a large profile: 50 blocklists of 200 sites, and a week of 35 blocks using them.
nlohmann::json large_blocklists() {
  nlohmann::json lists = nlohmann::json::array();
  for (int list = 0; list < kLargeBlocklists; ++list) {
    nlohmann::json sites = nlohmann::json::array();
    for (int site = 0; site < kSitesEach; ++site) sites.push_back(fmt::format("www.site{:03}-{:03}.example.com", list, site));
    lists.push_back({{"id", fmt::format("bl_{:03}", list)},
                     {"name", fmt::format("Blocklist {}", list + 1)},
                     {"count", fmt::format("{} sites blocked", kSitesEach)},
                     {"bg", "#ddefdc"},
                     {"fg", "#54a078"},
                     {"label", "B"},
                     {"apps", nlohmann::json::array()},
                     {"color", "green"},
                     {"appIds", nlohmann::json::array()},
                     {"sites", std::move(sites)}});
  }
  return lists;
}

nlohmann::json large_week() {
  nlohmann::json week = nlohmann::json::array();
  for (int block = 0; block < kLargeWeekBlocks; ++block) {
    const int start = 6 * 60 + (block / 7) * 180;
    week.push_back({{"id", fmt::format("e_{:03}", block)},
                    {"title", fmt::format("Block {}", block + 1)},
                    {"bl", fmt::format("bl_{:03}", block % kLargeBlocklists)},
                    {"hard", false},
                    {"day", block % 7},
                    {"start", start},
                    {"end", start + 120}});
  }
  return week;
}

// Milliseconds from the hash change that opens `screen` (from the devices screen) to the frame after the one
// where `ready` holds (a script expression).
tallowen::Result<double> open_screen(tallowen::test::WebDriverSession& window, const std::string& screen,
                                     const std::string& ready) {
  if (auto away = window.execute("location.hash = '#/devices'; return true;"); !away) return tallowen::fail(away.error());
  if (auto shown = window.wait_for("[data-screen='devices']", 30s); !shown) return tallowen::fail(shown.error());
  auto took = window.execute_async(
      "const done = arguments[arguments.length - 1];"
      "const ready = new Function('return (' + arguments[1] + ');');"
      "const from = performance.now();"
      "const limit = from + 30000;"
      "location.hash = arguments[0];"
      "const step = () => {"
      "  if (ready()) { requestAnimationFrame(() => done(performance.now() - from)); return; }"
      "  if (performance.now() > limit) { done(-1); return; }"
      "  requestAnimationFrame(step);"
      "};"
      "requestAnimationFrame(step);",
      nlohmann::json::array({screen, ready}));
  if (!took) return tallowen::fail(took.error());
  if (!took->is_number() || took->get<double>() < 0) return tallowen::fail(screen + " was not shown within 30 s");
  return took->get<double>();
}

// Milliseconds the page waits for a command's answer through the bridge, the answer parsed.
tallowen::Result<double> answer_ms(tallowen::test::WebDriverSession& window, const std::string& command) {
  auto took = window.execute_async(
      "const done = arguments[arguments.length - 1];"
      "const from = performance.now();"
      "window.webkit.messageHandlers.tallowen.postMessage({ token: window.__TALLOWEN__.token, kind: 'invoke',"
      "  command: arguments[0], args: {} }).then((text) => { JSON.parse(text); done(performance.now() - from); },"
      "  () => done(-1));",
      nlohmann::json::array({command}));
  if (!took) return tallowen::fail(took.error());
  if (!took->is_number() || took->get<double>() < 0) return tallowen::fail(command + " failed");
  return took->get<double>();
}

// Whether Home shows `lists` blocklists and the Schedules screen `blocks` blocks, read from the store.
std::string home_ready(int lists) {
  return fmt::format("!!document.querySelector(\"[data-screen='home'] [data-action='add-blocklist']\") && "
                     "document.querySelectorAll('[data-home-blocklist]').length === {}",
                     lists);
}
std::string schedules_ready(int blocks) {
  return fmt::format("!!document.querySelector(\"[data-screen='schedules'][data-loaded]\") && "
                     "document.querySelectorAll('[data-event-id]').length === {}",
                     blocks);
}

struct ProfileFigures {
  std::vector<double> home_ms;
  std::vector<double> schedules_ms;
  std::vector<double> load_ms;       // the answer of db_load, which Home asks for
  std::vector<double> summaries_ms;  // the answer of db_blocklist_summaries, which Schedules asks for
};

// Home and Schedules with an empty profile and a large one, in turn in one window (the profile rewritten in
// its store through the page's bridge between the measures), after one round that loads the screens' code.
void BM_HomeAndSchedulesEmptyBesideLarge(benchmark::State& state) {
  if (const char* missing = driven_window_missing()) {
    state.SkipWithError(missing);
    return;
  }
  PrivateX x;
  if (!x.ready()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  tallowen::account_service::AccountService service;
  if (auto started = service.start(); !started) {
    state.SkipWithError(("the local account service: " + started.error()).c_str());
    return;
  }
  const std::string email = "profile@example.test";
  make_verified_account(service, email);
  const FreshHome home(true);
  DrivenWindow driven(x, service, home.path());
  tallowen::test::WebDriverSession* window = driven.window();
  if (window == nullptr) {
    state.SkipWithError(driven.why().c_str());
    return;
  }
  const auto scope = sign_in_to_home(*window, email);
  if (!scope) {
    state.SkipWithError(("sign-in: " + scope.error()).c_str());
    return;
  }
  if (auto seen = window->execute("localStorage.setItem('orvane.tuto.schedules.v1', '1'); return true;"); !seen) {
    state.SkipWithError(seen.error().c_str());
    return;
  }
  const nlohmann::json lists = large_blocklists();
  const nlohmann::json week = large_week();
  fmt::print("large profile: {} blocklists of {} sites ({} KiB stored), {} blocks in the week\n", kLargeBlocklists,
             kSitesEach, lists.dump().size() / 1024, kLargeWeekBlocks);
  // Rewrites the stored profile; then Home and Schedules are opened in turn and timed.
  const auto measure = [&](bool large, ProfileFigures* kept) -> tallowen::Result<std::tuple<double, double, double, double>> {
    const nlohmann::json stored_lists = large ? lists : nlohmann::json::array();
    const nlohmann::json stored_week = large ? week : nlohmann::json::array();
    if (auto saved = through_page(*window, "db_save_blocklists", {{"value", stored_lists}, {"expected", *scope}}); !saved)
      return tallowen::fail(saved.error());
    if (auto saved = through_page(*window, "db_save_schedules",
                                  {{"schedules", stored_week}, {"active", true}, {"expected", *scope}});
        !saved)
      return tallowen::fail(saved.error());
    const auto home_ms = open_screen(*window, "#/", home_ready(large ? kLargeBlocklists : 0));
    if (!home_ms) return tallowen::fail("Home: " + home_ms.error());
    const auto schedules_ms = open_screen(*window, "#/schedules", schedules_ready(large ? kLargeWeekBlocks : 0));
    if (!schedules_ms) return tallowen::fail("Schedules: " + schedules_ms.error());
    const auto load_ms = answer_ms(*window, "db_load");
    if (!load_ms) return tallowen::fail(load_ms.error());
    const auto summaries_ms = answer_ms(*window, "db_blocklist_summaries");
    if (!summaries_ms) return tallowen::fail(summaries_ms.error());
    if (kept != nullptr) {
      kept->home_ms.push_back(*home_ms);
      kept->schedules_ms.push_back(*schedules_ms);
      kept->load_ms.push_back(*load_ms);
      kept->summaries_ms.push_back(*summaries_ms);
    }
    return std::tuple{*home_ms, *schedules_ms, *load_ms, *summaries_ms};
  };
  ProfileFigures empty;
  ProfileFigures large;
  fmt::print("before the runs: {}\n", tallowen::bench::load_averages());
  for (auto _ : state) {
    for (const bool profile : {false, true}) {
      if (auto warm = measure(profile, nullptr); !warm) {
        state.SkipWithError(warm.error().c_str());
        return;
      }
    }
    for (int round = 1; round <= kProfileRounds; ++round) {
      const auto empty_ms = measure(false, &empty);
      const auto large_ms = empty_ms ? measure(true, &large) : empty_ms;
      if (!large_ms) {
        state.SkipWithError(large_ms.error().c_str());
        return;
      }
      fmt::print("round {}: Home empty {:5.0f} ms, large {:5.0f} ms | Schedules empty {:5.0f} ms, large {:5.0f} ms | "
                 "db_load answered empty {:4.0f} ms, large {:4.0f} ms | summaries empty {:4.0f} ms, large {:4.0f} ms | {}\n",
                 round, std::get<0>(*empty_ms), std::get<0>(*large_ms), std::get<1>(*empty_ms), std::get<1>(*large_ms),
                 std::get<2>(*empty_ms), std::get<2>(*large_ms), std::get<3>(*empty_ms), std::get<3>(*large_ms),
                 tallowen::bench::load_averages());
      std::fflush(stdout);
    }
  }
  const double home_empty = median(empty.home_ms);
  const double home_large = median(large.home_ms);
  const double schedules_empty = median(empty.schedules_ms);
  const double schedules_large = median(large.schedules_ms);
  fmt::print("median of {}: Home         empty {:5.0f} ms | large {:5.0f} ms | {:.2f}x (goal: at most 2x and 150 ms)\n",
             kProfileRounds, home_empty, home_large, home_large / home_empty);
  fmt::print("median of {}: Schedules    empty {:5.0f} ms | large {:5.0f} ms | {:.2f}x (goal: at most 2x and 150 ms)\n",
             kProfileRounds, schedules_empty, schedules_large, schedules_large / schedules_empty);
  const double load_empty = median(empty.load_ms);
  const double load_large = median(large.load_ms);
  fmt::print("median of {}: db_load      empty {:5.0f} ms | large {:5.0f} ms | {:.2f}x (the page's wait, answer parsed)\n",
             kProfileRounds, load_empty, load_large, load_large / load_empty);
  const double summaries_empty = median(empty.summaries_ms);
  const double summaries_large = median(large.summaries_ms);
  fmt::print("median of {}: summaries    empty {:5.0f} ms | large {:5.0f} ms | {:.2f}x (db_blocklist_summaries)\n",
             kProfileRounds, summaries_empty, summaries_large, summaries_large / summaries_empty);
  fmt::print("after the runs: {}\n", tallowen::bench::load_averages());
  state.counters["home_empty_ms"] = home_empty;
  state.counters["home_large_ms"] = home_large;
  state.counters["home_ratio"] = home_large / home_empty;
  state.counters["schedules_empty_ms"] = schedules_empty;
  state.counters["schedules_large_ms"] = schedules_large;
  state.counters["schedules_ratio"] = schedules_large / schedules_empty;
}
BENCHMARK(BM_HomeAndSchedulesEmptyBesideLarge)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
