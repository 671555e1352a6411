#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>
#include <stdio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"

namespace tallowen::platform {

namespace {

constexpr std::string_view kLogTarget = "tallowen::platform";

// The errno an injected fault reports.
constexpr int kInjectedError = EIO;

std::string_view step_text(ReplaceStep step) {
  switch (step) {
    case ReplaceStep::create_temp: return "create temporary file for";
    case ReplaceStep::write: return "write";
    case ReplaceStep::flush: return "flush";
    case ReplaceStep::sync: return "sync";
    case ReplaceStep::rename: return "rename";
  }
  return "replace";
}

std::unexpected<std::string> step_error(ReplaceStep step, const std::filesystem::path& path, int error_number) {
  return fail(fmt::format("{} {}: {}", step_text(step), path.string(), os_error_text(error_number)));
}

// True when the step should fail, as if the system had refused it; errno is then set.
bool injected(const ReplaceFaults& faults, ReplaceStep step) {
  if (faults.fail_at != step) return false;
  errno = kInjectedError;
  return true;
}

std::filesystem::path unique_temp_path(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  const std::string name =
      fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), counter.fetch_add(1));
  return target.parent_path() / name;
}

// Opens the temporary file exclusively: under a fresh name, or under a fixed one after removing whatever is
// there, so that the file written is always one this process just made.
int open_temp(const std::filesystem::path& target, const std::filesystem::path* fixed_temp,
              std::filesystem::path& temp) {
  if (fixed_temp != nullptr) {
    temp = *fixed_temp;
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return -1;
    return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = unique_temp_path(target);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes all the bytes at the offset; false with errno set when the file refused them.
bool write_all_at(int fd, std::string_view bytes, off_t offset);

// Writes through a temporary file beside the target and renames it over the target: the bytes go straight to
// the file in one write (no buffering layer), are synced, and the file is closed before the rename.
Status replace_through_temp(const std::filesystem::path& target, const std::filesystem::path* fixed_temp,
                            std::string_view bytes, const ReplaceFaults& faults, bool owner_only,
                            RenameSync rename_sync = RenameSync::folder) {
  std::filesystem::path temp;
  if (injected(faults, ReplaceStep::create_temp)) return step_error(ReplaceStep::create_temp, target, errno);
  const int fd = open_temp(target, fixed_temp, temp);
  if (fd < 0) return step_error(ReplaceStep::create_temp, target, errno);

  // Abandons the temporary file and reports the failed step.
  const auto abandon = [&](ReplaceStep step, int error_number) {
    ::close(fd);
    ::unlink(temp.c_str());
    return step_error(step, target, error_number);
  };

  // A replaced file keeps its permissions; a file for its owner alone is 0600 whatever it was.
  struct stat existing{};
  if (owner_only) {
    if (::fchmod(fd, 0600) != 0) return abandon(ReplaceStep::create_temp, errno);
  } else if (::stat(target.c_str(), &existing) == 0 && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    return abandon(ReplaceStep::create_temp, errno);
  }
  if (injected(faults, ReplaceStep::write) || !write_all_at(fd, bytes, 0)) return abandon(ReplaceStep::write, errno);
  if (injected(faults, ReplaceStep::sync) || ::fsync(fd) != 0) return abandon(ReplaceStep::sync, errno);
  // Closing reports what a file system could only tell at the end (as a flush would).
  if (injected(faults, ReplaceStep::flush)) return abandon(ReplaceStep::flush, errno);
  if (::close(fd) != 0) {
    const int error_number = errno;
    ::unlink(temp.c_str());
    return step_error(ReplaceStep::flush, target, error_number);
  }
  if (injected(faults, ReplaceStep::rename) || ::rename(temp.c_str(), target.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temp.c_str());
    return step_error(ReplaceStep::rename, target, error_number);
  }

  if (rename_sync == RenameSync::none) return {};
  // Make the rename itself durable. Some file systems cannot sync a folder (EINVAL); that is no failure.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    const bool synced = ::fsync(folder_fd) == 0 || errno == EINVAL;
    const int error_number = errno;
    ::close(folder_fd);
    if (!synced) return step_error(ReplaceStep::sync, folder, error_number);
  }
  return {};
}

bool write_all_at(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
  return true;
}

Result<std::string> read_fd(int fd, const std::filesystem::path& path) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("read {}: {}", path.string(), last_os_error()));
    }
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

Status replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                               const ReplaceFaults& faults) {
  return replace_through_temp(target, nullptr, bytes, faults, false);
}

Status replace_file_through(const std::filesystem::path& target, const std::filesystem::path& temp,
                            std::string_view bytes, const ReplaceFaults& faults, RenameSync rename_sync) {
  return replace_through_temp(target, &temp, bytes, faults, false, rename_sync);
}

Status replace_private_file_through(const std::filesystem::path& target, const std::filesystem::path& temp,
                                    std::string_view bytes, const ReplaceFaults& faults) {
  return replace_through_temp(target, &temp, bytes, faults, true);
}

namespace {

// Writes the bytes at the offset, cuts the file behind them and syncs it.
bool overwrite_from(int fd, std::string_view content, std::size_t offset) {
  return write_all_at(fd, content, static_cast<off_t>(offset)) &&
         ::ftruncate(fd, static_cast<off_t>(offset + content.size())) == 0 && ::fsync(fd) == 0;
}

std::filesystem::path redo_temp_path(const std::filesystem::path& redo) {
  std::filesystem::path temp = redo;
  temp += ".tmp";
  return temp;
}

constexpr std::string_view kRedoHeader = "tallowen in-place redo 1\n";

// What an in-place write changes: its place, a hash of the bytes before it, the file's identity, and the old and
// new bytes from the place on.
struct RedoRecord {
  uint64_t device = 0;
  uint64_t inode = 0;
  std::size_t place = 0;
  std::string prefix_hash;
  std::string old_tail;
  std::string new_tail;
};

std::string sha256_hex(std::string_view bytes) {
  static_cast<void>(sodium_init() >= 0);  // SHA-256 has a single implementation: it works either way
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  for (const unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

// The record's text: the header line, "{device} {inode} {place} {hash} {old size} {new size}" and a line feed,
// then the old bytes and the new bytes.
std::string record_text(const RedoRecord& record) {
  std::string text(kRedoHeader);
  text += fmt::format("{} {} {} {} {} {}\n", record.device, record.inode, record.place, record.prefix_hash,
                      record.old_tail.size(), record.new_tail.size());
  text += record.old_tail;
  text += record.new_tail;
  return text;
}

// None for a text that is not a whole record of this form.
std::optional<RedoRecord> parse_record(std::string_view text) {
  if (!text.starts_with(kRedoHeader)) return std::nullopt;
  text.remove_prefix(kRedoHeader.size());
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  RedoRecord record;
  std::size_t old_size = 0;
  std::size_t new_size = 0;
  char hash[65] = {};
  const std::string line(text.substr(0, line_end));
  unsigned long long device = 0;
  unsigned long long inode = 0;
  std::size_t place = 0;
  int consumed = 0;
  if (std::sscanf(line.c_str(), "%llu %llu %zu %64s %zu %zu%n", &device, &inode, &place, hash, &old_size, &new_size,
                  &consumed) != 6 ||
      static_cast<std::size_t>(consumed) != line.size()) {
    return std::nullopt;
  }
  text.remove_prefix(line_end + 1);
  if (text.size() != old_size + new_size) return std::nullopt;
  record.device = device;
  record.inode = inode;
  record.place = place;
  record.prefix_hash = hash;
  record.old_tail = std::string(text.substr(0, old_size));
  record.new_tail = std::string(text.substr(old_size));
  return record;
}

// Whether the bytes are what a cut-short write of the record leaves: the same bytes before its place, then a
// start of the new bytes and the rest of the old ones behind it (or the new bytes whole).
bool torn_by(std::string_view bytes, const RedoRecord& record) {
  if (bytes.size() < record.place || sha256_hex(bytes.substr(0, record.place)) != record.prefix_hash) return false;
  const std::string_view tail = bytes.substr(record.place);
  if (tail == record.new_tail) return true;
  std::size_t written = 0;
  while (written < tail.size() && written < record.new_tail.size() && tail[written] == record.new_tail[written])
    ++written;
  const std::string_view old_rest =
      written < record.old_tail.size() ? std::string_view(record.old_tail).substr(written) : std::string_view();
  return tail.substr(written) == old_rest;
}

}  // namespace

Status write_file_in_place(const std::filesystem::path& path, const std::filesystem::path& redo, std::string_view bytes,
                           const InPlaceFaults& faults) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(fmt::format("write {}: {}", path.string(), last_os_error()));
  const Result<std::string> previous = read_fd(fd, path);
  struct stat identity{};
  if (!previous || ::fstat(fd, &identity) != 0) {
    const std::string error = previous ? fmt::format("write {}: {}", path.string(), last_os_error()) : previous.error();
    ::close(fd);
    return fail(error);
  }

  // The write starts at the first byte that changes: what lies before it is never touched.
  std::size_t place = 0;
  while (place < previous->size() && place < bytes.size() && (*previous)[place] == bytes[place]) ++place;
  const std::string_view old_tail = std::string_view(*previous).substr(place);
  const std::string_view new_tail = bytes.substr(place);
  const RedoRecord record{static_cast<uint64_t>(identity.st_dev), static_cast<uint64_t>(identity.st_ino), place,
                          sha256_hex(bytes.substr(0, place)), std::string(old_tail), std::string(new_tail)};
  const Status recorded = replace_private_file_through(redo, redo_temp_path(redo), record_text(record));
  if (!recorded) log_warn(kLogTarget, "writing {} in place without a redo record: {}", path.string(), recorded.error());

  bool written = false;
  if (faults.die_before_truncate) {
    write_all_at(fd, new_tail, static_cast<off_t>(place));
    ::close(fd);
    return fail(fmt::format("write {}: stopped before the truncate (test)", path.string()));
  }
  if (faults.fail_mid_write) {
    // Leave the file half-written, as a full disk would.
    write_all_at(fd, new_tail.substr(0, new_tail.size() / 2), static_cast<off_t>(place));
    errno = EIO;
  } else {
    written = overwrite_from(fd, new_tail, place);
  }
  if (written) {
    ::close(fd);
    if (recorded) ::unlink(redo.c_str());
    return {};
  }

  std::string message = fmt::format("write {}: {}", path.string(), last_os_error());
  if (overwrite_from(fd, old_tail, place)) {
    if (recorded) ::unlink(redo.c_str());
  } else {
    message += fmt::format("; restoring the previous bytes failed: {}", last_os_error());
  }
  ::close(fd);
  return fail(std::move(message));
}

Result<InPlaceRecord> finish_in_place_write(const std::filesystem::path& path, const std::filesystem::path& redo) {
  ::unlink(redo_temp_path(redo).c_str());
  Result<std::optional<std::string>> text = read_file_if_exists(redo);
  if (!text) return fail(text.error());
  if (!*text) return InPlaceRecord::none;
  const std::optional<RedoRecord> record = parse_record(**text);
  if (!record) return InPlaceRecord::stale;

  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return InPlaceRecord::stale;
    return fail(fmt::format("write {}: {}", path.string(), last_os_error()));
  }
  struct stat identity{};
  const Result<std::string> bytes = read_fd(fd, path);
  const bool same_file = ::fstat(fd, &identity) == 0 && static_cast<uint64_t>(identity.st_dev) == record->device &&
                         static_cast<uint64_t>(identity.st_ino) == record->inode;
  if (!bytes || !same_file || !torn_by(*bytes, *record)) {
    ::close(fd);
    if (!bytes) return fail(bytes.error());
    return InPlaceRecord::stale;
  }
  const bool written = overwrite_from(fd, record->new_tail, record->place);
  const std::string error = written ? std::string() : last_os_error();
  ::close(fd);
  if (!written) return fail(fmt::format("write {}: {}", path.string(), error));
  if (Status dropped = drop_in_place_record(redo); !dropped) return fail(dropped.error());
  return InPlaceRecord::finished;
}

Status drop_in_place_record(const std::filesystem::path& redo) {
  if (::unlink(redo.c_str()) != 0 && errno != ENOENT)
    return fail(fmt::format("remove {}: {}", redo.string(), last_os_error()));
  return {};
}

// ---- damaged files set aside ----

namespace {

// How many names are tried before a folder full of them is given up.
constexpr int kMaxDamagedCopies = 1000;

std::string utc_stamp() {
  const int64_t wall_ms = clock().wall_ms();
  const time_t seconds = static_cast<time_t>(wall_ms >= 0 ? wall_ms / 1000 : 0);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::filesystem::path numbered_copy_name(const std::filesystem::path& file, const std::string& base, int number) {
  return file.parent_path() / (number < 2 ? base : fmt::format("{}-{}", base, number));
}

// Tries the names in turn: `place` makes the copy under one, failing with EEXIST when the name is taken.
Result<std::filesystem::path> under_a_free_name(const std::filesystem::path& file, std::string_view action,
                                                const std::function<bool(const std::filesystem::path&)>& place) {
  const std::string base = fmt::format("{}.bad-{}", file.filename().string(), utc_stamp());
  for (int number = 1; number <= kMaxDamagedCopies; ++number) {
    const std::filesystem::path name = numbered_copy_name(file, base, number);
    if (place(name)) return name;
    if (errno != EEXIST) return fail(fmt::format("{} {}: {}", action, file.string(), last_os_error()));
  }
  return fail(fmt::format("{} {}: {}", action, file.string(), os_error_text(EEXIST)));
}

// Copies the bytes into a new file of that name; false with errno set when it cannot.
bool copy_into_new_file(const std::filesystem::path& file, const std::filesystem::path& name) {
  const Result<std::string> bytes = read_file(file);
  if (!bytes) return false;
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (!write_all_at(fd, *bytes, 0) || ::fsync(fd) != 0) {
    const int error_number = errno;
    ::close(fd);
    ::unlink(name.c_str());
    errno = error_number;
    return false;
  }
  return ::close(fd) == 0;
}

}  // namespace

Result<std::filesystem::path> keep_damaged_copy(const std::filesystem::path& file) {
  Result<std::filesystem::path> copied = under_a_free_name(file, "keep", [&](const std::filesystem::path& name) {
    return copy_into_new_file(file, name);
  });
  if (copied) return copied;
  return under_a_free_name(file, "keep", [&](const std::filesystem::path& name) {
    return ::link(file.c_str(), name.c_str()) == 0;
  });
}

namespace {

// Moves the file to the name unless that is taken; false with errno set when it cannot.
bool move_without_replacing(const std::filesystem::path& file, const std::filesystem::path& name) {
  if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return true;
  // A file system without that flag: a second name, then the first one removed.
  if (errno != EINVAL || ::link(file.c_str(), name.c_str()) != 0) return false;
  if (::unlink(file.c_str()) == 0) return true;
  const int error_number = errno;
  ::unlink(name.c_str());
  errno = error_number;
  return false;
}

}  // namespace

Result<std::filesystem::path> move_damaged_file(const std::filesystem::path& file) {
  return under_a_free_name(file, "set aside",
                           [&](const std::filesystem::path& name) { return move_without_replacing(file, name); });
}

Result<std::filesystem::path> free_damaged_name(const std::filesystem::path& file) {
  return under_a_free_name(file, "set aside", [](const std::filesystem::path& name) {
    struct stat taken {};
    if (::lstat(name.c_str(), &taken) == 0) errno = EEXIST;
    return errno == ENOENT;
  });
}

Status move_damaged_file_to(const std::filesystem::path& file, const std::filesystem::path& name) {
  if (move_without_replacing(file, name)) return {};
  return fail(fmt::format("set aside {}: {}", file.string(), last_os_error()));
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("read {}: {}", path.string(), last_os_error()));
  Result<std::string> bytes = read_fd(fd, path);
  ::close(fd);
  return bytes;
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(fmt::format("read {}: {}", path.string(), last_os_error()));
  }
  Result<std::string> bytes = read_fd(fd, path);
  ::close(fd);
  if (!bytes) return fail(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace tallowen::platform
