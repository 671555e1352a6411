#include "bin/tallowen-account-service/saved_data.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "bin/tallowen-account-service/salvage.hpp"
#include "platform/app_dirs.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace tallowen::account_service {

namespace {

constexpr std::string_view kProgramFolder = "tallowen-account-service";
// The depth down to which a damaged file is taken apart: the object, its sections, their lists; each entry of a
// list is kept or left out whole.
constexpr int kEntryDepth = 3;

// The file's bytes, or why it cannot be this service's data; none when there is no file.
tallowen::Result<std::optional<std::string>> read_file_bytes(const std::filesystem::path& path) {
  // Not through a link, and without waiting on a pipe or device that took the name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::optional<std::string>();
  if (fd < 0) return tallowen::fail(fmt::format("cannot be opened: {}", tallowen::platform::last_os_error()));
  struct stat status {};
  std::string text;
  std::string error;
  if (::fstat(fd, &status) != 0) {
    error = fmt::format("cannot be inspected: {}", tallowen::platform::last_os_error());
  } else if (!S_ISREG(status.st_mode)) {
    error = S_ISDIR(status.st_mode) ? "is a folder" : "is not a regular file";
  } else {
    char buffer[64 * 1024];
    while (true) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) error = fmt::format("cannot be read: {}", tallowen::platform::last_os_error());
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (!error.empty()) return tallowen::fail(std::move(error));
  return std::optional<std::string>(std::move(text));
}

// This service's form: the version this program writes. A damaged file may have lost its version (written last)
// and still be ours when it holds one of the sections.
bool is_this_services(const nlohmann::json& state, bool damaged) {
  if (!state.is_object()) return false;
  const auto version = state.find("version");
  if (version != state.end()) return version->is_number_integer() && version->get<int64_t>() == kStateVersion;
  return damaged && (state.contains("accounts") || state.contains("rooms") || state.contains("feedback"));
}

// "state.json.bad-20260119T080000Z", with "-2", "-3", ... while `take` answers EEXIST; its other errors fail.
tallowen::Result<std::filesystem::path> first_free_aside_name(const std::filesystem::path& file,
                                                              const std::function<int(const std::filesystem::path&)>& take) {
  const int64_t wall_ms = tallowen::platform::clock().wall_ms();
  const time_t seconds = static_cast<time_t>(wall_ms >= 0 ? wall_ms / 1000 : 0);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  const std::string base = fmt::format("{}.bad-{:04}{:02}{:02}T{:02}{:02}{:02}Z", file.filename().string(), utc.tm_year + 1900,
                                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  for (int suffix = 1; suffix < 10'000; ++suffix) {
    const std::filesystem::path candidate =
        file.parent_path() / (suffix == 1 ? base : fmt::format("{}-{}", base, suffix));
    const int error = take(candidate);
    if (error == 0) return candidate;
    if (error != EEXIST) return tallowen::fail(fmt::format("{}: {}", candidate.string(), tallowen::platform::os_error_text(error)));
  }
  return tallowen::fail(fmt::format("no free name beside {}", file.string()));
}

// Moves whatever holds the file's name (a file, a folder, a link) to a .bad name of its own.
tallowen::Result<std::filesystem::path> move_aside(const std::filesystem::path& file) {
  return first_free_aside_name(file, [&](const std::filesystem::path& aside) {
    return ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  });
}

// Copies the file's bytes to a new file that nothing else holds yet.
int copy_exclusively(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto bytes = read_file_bytes(from);
  if (!bytes || !*bytes) return EIO;
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const std::string& text = **bytes;
  std::size_t written = 0;
  int error = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  if (error != 0) ::unlink(to.c_str());
  return error;
}

}  // namespace

tallowen::Result<std::filesystem::path> default_data_dir() {
  auto data_home = tallowen::platform::user_data_home();
  if (!data_home) return tallowen::fail(std::move(data_home.error()));
  return *data_home / kProgramFolder;
}

std::string state_text(const nlohmann::json& state) {
  return state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

tallowen::Result<LoadedState> read_state(const std::filesystem::path& folder,
                                         const std::function<void(std::string_view)>& log) {
  const std::filesystem::path file = folder / kStateFileName;
  auto bytes = read_file_bytes(file);
  if (!bytes) return tallowen::fail(std::move(bytes.error()));
  if (!*bytes) return LoadedState{};
  const std::string& text = **bytes;
  LoadedState loaded;
  nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
  if (state.is_discarded()) {
    Salvaged salvaged = salvage_json(text, kEntryDepth);
    for (const Damage& damage : salvaged.damages) {
      if (log) {
        log(fmt::format("{} damaged at {}: {}", file.string(), describe_place(damage),
                        tallowen::platform::escape_control_characters(damage.what)));
      }
    }
    state = std::move(salvaged.value);
    loaded.damaged = true;
  }
  if (!is_this_services(state, loaded.damaged))
    return tallowen::fail(fmt::format("does not hold this service's data (form {})", kStateVersion));
  loaded.state = std::move(state);
  return loaded;
}

tallowen::Result<LoadedState> SavedData::load(const std::function<void(std::string_view)>& log) {
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) return tallowen::fail(fmt::format("create {}: {}", folder_.string(), error.message()));
  ::chmod(folder_.c_str(), 0700);

  auto loaded = read_state(folder_, log);
  if (loaded) {
    // A whole file is what is on disk; a damaged one is written again at the first save.
    if (loaded->state && !loaded->damaged) on_disk_ = state_text(*loaded->state);
    return loaded;
  }
  auto aside = move_aside(file());
  if (!aside) return tallowen::fail(fmt::format("move {} aside: {}", file().string(), aside.error()));
  if (log) {
    log(fmt::format("{} {}: moved aside to {}; starting without it", file().string(), loaded.error(), aside->string()));
  }
  return LoadedState{};
}

tallowen::Result<std::filesystem::path> SavedData::keep_damaged_copy() {
  const std::filesystem::path source = file();
  return first_free_aside_name(source, [&](const std::filesystem::path& copy) {
    // A second name needs no room on the disk; a file system without them gets a copy.
    if (::link(source.c_str(), copy.c_str()) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    return copy_exclusively(source, copy);
  });
}

tallowen::Status SavedData::save(std::string text) {
  if (text == on_disk_) return {};
  const std::filesystem::path temporary = folder_ / fmt::format("{}.tmp", kStateFileName);
  if (auto written = tallowen::platform::replace_private_file_through(file(), temporary, text); !written)
    return written;
  on_disk_ = std::move(text);
  return {};
}

}  // namespace tallowen::account_service
