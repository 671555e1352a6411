#include "bin/tallowen-account-service/saved_data.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "bin/tallowen-account-service/accounts.hpp"
#include "bin/tallowen-account-service/feedback.hpp"
#include "bin/tallowen-account-service/study_rooms.hpp"
#include "platform/app_dirs.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"
#include "records/damaged_list.hpp"

namespace tallowen::account_service {

namespace {

constexpr std::string_view kProgramFolder = "tallowen-account-service";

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

// ---- what a damaged file still holds ----

// The lists of state.json in the order the service writes them (its keys sorted): each one's section and key,
// the bytes before its "[", how each of its entries begins, what one entry is (for the log) and what reads as one.
struct SavedList {
  std::string_view section;
  std::string_view key;
  std::string_view marker;
  std::string_view opening;
  std::string_view entry;
  bool (*reads)(const nlohmann::json& entry);
};
const SavedList kSavedLists[] = {
    {"accounts", "accounts", R"("accounts":{"accounts":[)", R"({"blocklists":)", "account",
     &Accounts::reads_as_saved_account},
    {"accounts", "tokens", R"("tokens":[)", R"({"digest":)", "sign-in", &Accounts::reads_as_saved_sign_in},
    {"feedback", "requests", R"("requests":[)", R"({"author":)", "feature request",
     &FeedbackBoard::reads_as_saved_request},
    {"rooms", "rooms", R"("rooms":{"rooms":[)", R"({"code":)", "study room", &StudyRooms::reads_as_saved_room},
};
constexpr std::size_t kRequestsList = 2;

// The keys this version writes in the file's object ("") and in each of its sections.
std::vector<std::string_view> keys_written(std::string_view section) {
  if (section.empty()) return {"accounts", "feedback", "rooms", "version"};
  if (section == "accounts") return {"accounts", "tokens"};
  if (section == "feedback") return {"next_sequence", "requests"};
  return {"rooms"};
}

// "byte N (line L, column C)" of a place in the text (lines and columns from 1, columns in bytes).
std::string place_in(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("byte {} (line {}, column {})", offset, line, column);
}

// Why an entry's bytes were left out: the reader's error, or that they read as something else.
std::string why_unreadable(std::string_view bytes) {
  try {
    const nlohmann::json parsed = nlohmann::json::parse(bytes);
    return parsed.is_object() ? "it does not read as one" : "it is not an object";
  } catch (const nlohmann::json::parse_error& error) {
    return tallowen::platform::escape_control_characters(error.what());
  }
}

// The feature requests' next number, where it still reads (before their list, after the lists before it).
std::optional<uint64_t> next_sequence_in(std::string_view text, const std::vector<records::PlacedList>& lists) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < kRequestsList; ++i) {
    if (lists[i].marker != std::string_view::npos) from = lists[i].marker;
  }
  const std::size_t requests = lists[kRequestsList].marker;
  const std::size_t to = requests == std::string_view::npos ? text.size() : requests;
  const auto found = records::find_marker(text, R"("next_sequence":)", from, to, true);
  if (!found) return std::nullopt;
  std::size_t at = found->second;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) ++at;
  uint64_t next = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), next);
  if (error != std::errc() || end == text.data() + at) return std::nullopt;
  return next;
}

// What a file whose whole does not parse still holds: every entry of each list that reads on its own. Fails when
// none of the lists is found: the file is not this service's data. In a text that ends early (`ends_early`) the
// lists past the last one found are what the cut took, not lists gone missing.
tallowen::Result<LoadedState> read_damaged_state(std::string_view text, const std::filesystem::path& file,
                                                 bool ends_early) {
  std::vector<nlohmann::json> kept(std::size(kSavedLists), nlohmann::json::array());
  std::vector<records::ListPlace> places;
  for (std::size_t i = 0; i < std::size(kSavedLists); ++i) {
    places.push_back({kSavedLists[i].marker, kSavedLists[i].opening, [&kept, i](std::string_view object) {
                        nlohmann::json entry = nlohmann::json::parse(object, nullptr, false);
                        if (entry.is_discarded() || !kSavedLists[i].reads(entry)) return false;
                        kept[i].push_back(std::move(entry));
                        return true;
                      }});
  }
  const std::vector<records::PlacedList> lists = records::salvage_lists(text, places);
  LoadedState loaded;
  loaded.damaged = true;
  if (ends_early) loaded.ends_early_at = text.size();
  nlohmann::json state = nlohmann::json::object();
  bool found = false;
  const auto found_after = [&lists](std::size_t i) {
    return std::any_of(lists.begin() + static_cast<std::ptrdiff_t>(i) + 1, lists.end(),
                       [](const records::PlacedList& later) { return later.marker != std::string_view::npos; });
  };
  for (std::size_t i = 0; i < std::size(kSavedLists); ++i) {
    const SavedList& list = kSavedLists[i];
    loaded.entries_read += kept[i].size();
    state[std::string(list.section)][std::string(list.key)] = std::move(kept[i]);
    if (lists[i].marker == std::string_view::npos) {
      if (!ends_early || found_after(i))
        loaded.lost.push_back(fmt::format("{} damaged: its list of {}s is not found", file.string(), list.entry));
      continue;
    }
    found = true;
    for (std::size_t index = 0; index < lists[i].pieces.size(); ++index) {
      const records::ListPiece& piece = lists[i].pieces[index];
      if (piece.kept) continue;
      loaded.lost.push_back(fmt::format("{} damaged at {}: {} {} left out: {}", file.string(),
                                        place_in(text, piece.offset), list.entry, index, why_unreadable(piece.text)));
      ++loaded.lost_entries;
    }
  }
  if (!found) return tallowen::fail(fmt::format("does not hold this service's data (form {})", kStateVersion));
  if (const std::optional<uint64_t> next = next_sequence_in(text, lists)) state["feedback"]["next_sequence"] = *next;
  loaded.state = std::move(state);
  return loaded;
}

// The entries a member of the file holds: a list's, or those of the lists of a section.
std::size_t entries_in(const nlohmann::json& value) {
  if (value.is_array()) return value.size();
  std::size_t entries = 0;
  if (value.is_object()) {
    for (const nlohmann::json& member : value) entries += member.is_array() ? member.size() : 0;
  }
  return std::max<std::size_t>(entries, 1);
}

// Whether two keys, as the file writes them (escaped), differ by one byte changed, missing or added: a byte
// changed into a backslash makes an escape of the next one.
bool one_byte_apart(const std::string& key, std::string_view written) {
  const std::string escaped = nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string_view a = std::string_view(escaped).substr(1, escaped.size() - 2);
  std::string_view b = written;
  if (a.size() < b.size()) std::swap(a, b);
  if (a.size() - b.size() > 1) return false;
  std::size_t same = 0;
  while (same < b.size() && a[same] == b[same]) ++same;
  if (same == b.size()) return true;
  const std::size_t skip = a.size() == b.size() ? 1 : 0;
  return a.substr(same + 1) == b.substr(same + skip);
}

// A damaged key in a file that parses: an object of the file (its own or a section) that lacks a key this version
// writes while holding one no version writes. A key one byte away from the missing one is read as it; else what
// the unknown keys hold is left out. Either way the file is damaged.
void note_damaged_keys(nlohmann::json& state, const std::filesystem::path& file, LoadedState& loaded) {
  const auto check = [&](nlohmann::json& object, std::string_view section) {
    if (!object.is_object()) return;
    const std::vector<std::string_view> written = keys_written(section);
    std::vector<std::string> unknown;
    for (const auto& [key, value] : object.items()) {
      if (std::find(written.begin(), written.end(), key) == written.end()) unknown.push_back(key);
    }
    if (unknown.empty()) return;
    const auto missing = std::find_if(written.begin(), written.end(),
                                      [&](std::string_view key) { return !object.contains(key); });
    if (missing == written.end()) return;
    loaded.damaged = true;
    const std::string where = section.empty() ? "the file" : fmt::format("\"{}\"", section);
    const auto near = std::find_if(unknown.begin(), unknown.end(),
                                   [&](const std::string& key) { return one_byte_apart(key, *missing); });
    if (near != unknown.end()) {
      loaded.lost.push_back(fmt::format("{} damaged: {} holds \"{}\" in place of \"{}\", read as it", file.string(),
                                        where, tallowen::platform::escape_control_characters(*near), *missing));
      nlohmann::json value = std::move(object[*near]);
      object.erase(*near);
      object[std::string(*missing)] = std::move(value);
      return;
    }
    std::size_t entries = 0;
    for (const std::string& key : unknown) entries += entries_in(object[key]);
    loaded.lost.push_back(fmt::format("{} damaged: {} lacks \"{}\" and holds \"{}\", which no version writes: {} "
                                      "entr(ies) left out",
                                      file.string(), where, *missing,
                                      tallowen::platform::escape_control_characters(unknown.front()), entries));
    loaded.lost_entries += entries;
  };
  check(state, "");
  if (!state.is_object()) return;
  for (const std::string_view section : keys_written("")) {
    if (const auto found = state.find(section); found != state.end()) check(*found, section);
  }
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

tallowen::Result<LoadedState> read_state(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kStateFileName;
  auto bytes = read_file_bytes(file);
  if (!bytes) return tallowen::fail(std::move(bytes.error()));
  if (!*bytes) return LoadedState{};
  return read_state_text(**bytes, file);
}

tallowen::Result<LoadedState> read_state_text(std::string_view text, const std::filesystem::path& file) {
  nlohmann::json state;
  try {
    state = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    // The reader ran past the last byte: the text ends inside its value, cut short.
    return read_damaged_state(text, file, error.byte > text.size());
  }
  LoadedState loaded;
  note_damaged_keys(state, file, loaded);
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
  // A save cut short leaves its temporary file behind; the file it was to replace is still whole.
  if (std::filesystem::remove(temporary_file(), error) && log)
    log(fmt::format("removed {}, left by a save cut short", temporary_file().string()));

  auto loaded = read_state(folder_);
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

std::filesystem::path SavedData::temporary_file() const { return folder_ / fmt::format("{}.tmp", kStateFileName); }

tallowen::Status SavedData::save(std::string text) {
  if (text == on_disk_) return {};
  if (auto written = tallowen::platform::replace_private_file_through(file(), temporary_file(), text); !written)
    return written;
  on_disk_ = std::move(text);
  return {};
}

}  // namespace tallowen::account_service
