#include "update_install.hpp"

#include <sodium.h>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/detached_start.hpp"
#include "platform/event.hpp"
#include "platform/minisign.hpp"
#include "platform/package_install.hpp"
#include "platform/process_table.hpp"
#include "platform/process_wait.hpp"
#include "platform/program_data.hpp"
#include "platform/update_files.hpp"
#include "platform/utf8.hpp"
#include "platform/version.hpp"
#include "service_log.hpp"
#include "tallowen/config.hpp"

namespace tallowen::blocker {

namespace {

namespace records = tallowen::records;
namespace platform = tallowen::platform;
using tallowen::Result;
using tallowen::fail;

std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}

InstallSettings& settings_slot() {
  static InstallSettings settings = default_install_settings();
  return settings;
}

InstallSettings current_settings() {
  std::lock_guard lock(settings_mutex());
  return settings_slot();
}

// One request at a time, from the copy of the package to the installer's end (the staged copy has one name).
std::mutex& install_mutex() {
  static std::mutex mutex;
  return mutex;
}

InstallTurns& install_turns() {
  static InstallTurns turns;
  return turns;
}

// The serve run's hand-over: its stop, and one thread per update that went ahead, which waits for the
// requesting application's end and then relaunches it unless the service is stopping.
struct HandOver {
  std::mutex mutex;
  std::shared_ptr<platform::Event> stop = std::make_shared<platform::Event>();
  std::vector<std::jthread> followers;
};

HandOver& hand_over() {
  static HandOver state;
  return state;
}

std::shared_ptr<platform::Event> current_stop() {
  std::lock_guard lock(hand_over().mutex);
  return hand_over().stop;
}

// How an install that was not refused ended.
enum class Installed { finished, went_ahead };

// The installer's own reason for failing: the first line of its output that names an error (dpkg's "dpkg:
// error: ..." comes before its notes), else its last line; at most 300 bytes, control characters escaped, empty
// when it wrote nothing.
std::string installer_reason() {
  auto text = platform::read_file_if_exists(platform::program_data_dir() / kInstallerOutputName);
  if (!text || !*text) return {};
  std::string_view reason;
  for (std::string_view rest = **text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    reason = line;
    std::string lowered(line);
    for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lowered.find("error") != std::string::npos) break;
  }
  if (reason.size() > 300) reason = reason.substr(0, 300);
  return platform::escape_control_characters(reason);
}

std::string installer_failure(const platform::ProgramEnd& end) {
  std::string how = end.exit_code ? fmt::format("exit code {}", *end.exit_code) : fmt::format("signal {}", end.signal.value_or(0));
  const std::string said = installer_reason();
  return fmt::format("{}{}{}{}", records::kInstallerFailed, how, said.empty() ? "" : ": ", said);
}

// The relaunch of the application once the requester `sender_pid` has ended (or the limit passed), unless the
// service stops meanwhile: its next start relaunches then.
void follow_requester(int32_t sender_pid, const InstallSettings& settings, std::shared_ptr<platform::Event> stop) {
  auto watch = platform::ProcessWatch::of(sender_pid);
  std::shared_ptr<platform::ProcessWatch> requester =
      watch ? std::shared_ptr<platform::ProcessWatch>(std::move(*watch)) : nullptr;
  std::lock_guard lock(hand_over().mutex);
  hand_over().followers.emplace_back([requester, limit = settings.requester_exit_limit, stop] {
    if (requester) requester->wait_end(limit);
    if (!stop->is_set()) relaunch_after_update();
  });
}

// The key and the signature of a request, read and checked before any byte of the package is.
struct CheckedSignature {
  platform::PublicKey key;
  platform::Signature signature;
};

// The key, the signature, its key id, the trusted comment's own signature and the version it carries: nothing
// here opens the named file.
Result<CheckedSignature> check_signature(const records::request::InstallUpdate& request,
                                         const InstallSettings& settings) {
  auto key_text = decode_base64_text(settings.public_key_base64, "public key");
  if (!key_text) return fail(std::move(key_text.error()));
  auto key = platform::parse_public_key(*key_text);
  if (!key) return fail(fmt::format("bad public key: {}", key.error()));

  auto signature_text = decode_base64_text(request.signature, "signature");
  if (!signature_text) return fail(std::move(signature_text.error()));
  auto signature = platform::parse_signature(*signature_text);
  if (!signature) return fail(fmt::format("bad signature: {}", signature.error()));
  // A signature of another key, or a comment not signed with it, is refused before the package is opened.
  if (!platform::check_trusted_comment(*key, *signature)) return fail(std::string(kMismatch));

  // Only a newer release: an older signed package must not be installable by any local user.
  const auto signed_text = tallowen::platform::version_in_trusted_comment(signature->trusted_comment);
  const auto signed_version = signed_text ? tallowen::platform::parse_version(*signed_text) : std::nullopt;
  if (!signed_version) return fail("the signed package carries no version — refusing to install");
  const auto installed = tallowen::platform::parse_version(settings.installed_version);
  if (installed && !(*signed_version > *installed))
    return fail(fmt::format("version {} is not newer than the installed {} — refusing to install", *signed_text,
                            settings.installed_version));
  return CheckedSignature{*key, std::move(*signature)};
}

// The package opened as its sender could, its signature checked as it is read, then copied
// into the staged file; the copy is kept only when its bytes hash as the checked ones did (the sender may change
// the file in between). The service holds one block of it at a time. The bytes copied.
Result<uint64_t> stage_and_verify(const records::request::InstallUpdate& request,
                                  const platform::PeerCredentials& sender, const CheckedSignature& checked) {
  auto package = platform::PackageFile::open_as(request.path, platform::FileUser{sender.uid, sender.gid, sender.groups});
  if (!package) return fail(fmt::format("cannot read {}: {}", request.path, package.error()));
  platform::StreamingCheck check(checked.key, checked.signature);
  const auto read = package->read_all([&](std::span<const uint8_t> block) { check.update(block); });
  if (!read) return fail(fmt::format("cannot read {}: {}", request.path, read.error()));
  std::array<uint8_t, 64> checked_hash{};
  if (!check.finish(checked_hash)) return fail(std::string(kMismatch));

  const std::filesystem::path staged = staged_installer_path();
  const auto remove_staged = [&] {
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
  };
  platform::PrehashedDigest copied_hash;
  const auto copied = package->copy_to(staged, [&](std::span<const uint8_t> block) { copied_hash.update(block); });
  if (!copied) {
    remove_staged();
    if (copied.error().step == platform::CopyError::Step::write)
      return fail(fmt::format("cannot stage the installer: {}", copied.error().text));
    return fail(fmt::format("cannot read {}: {}", request.path, copied.error().text));
  }
  if (copied_hash.finish() != checked_hash) {
    remove_staged();
    return fail(std::string(kChangedWhileRead));
  }
  return *copied;
}

// Starts the staged installer and waits for its end. Every failure takes the marker away again.
Result<Installed> install_staged(const InstallSettings& settings, uint32_t sender_uid, const platform::Event& stop) {
  const std::filesystem::path staged = staged_installer_path();
  // A marker that cannot be written only costs the relaunch.
  static_cast<void>(tallowen::platform::replace_file_atomically(update_marker_path(), "1"));
  const auto failed = [](std::string text) -> Result<Installed> {
    std::error_code ignored;
    std::filesystem::remove(update_marker_path(), ignored);
    return fail(std::move(text));
  };

  tallowen::platform::WaitedStart start;
  start.argv = settings.installer;
  start.argv.push_back(staged.string());
  start.output = platform::program_data_dir() / kInstallerOutputName;
  auto installer = tallowen::platform::WaitedProgram::start(start);
  if (!installer) return failed(fmt::format("could not start the installer: {}", installer.error()));
  blocker::write_user_log(sender_uid, fmt::format("installer started (pid {})", (*installer)->pid()));

  switch ((*installer)->wait(settings.installer_limit, stop)) {
    case platform::WaitEnd::ended:
      if ((*installer)->end().exit_code == 0) {
        blocker::write_user_log(sender_uid, "installer finished");
        return Installed::finished;
      }
      return failed(installer_failure((*installer)->end()));
    case platform::WaitEnd::limit:
      return failed(fmt::format("{}it did not end within {:g} s", records::kInstallerFailed,
                                std::chrono::duration<double>(settings.installer_limit).count()));
    case platform::WaitEnd::interrupted:
      break;
  }
  blocker::write_log(fmt::format(
      "service stopping while the installer runs (pid {}): the update goes ahead and the next start relaunches the app",
      (*installer)->pid()));
  return Installed::went_ahead;
}

}  // namespace

InstallSettings default_install_settings() {
  return InstallSettings{tallowen::config::kUpdatePublicKey, tallowen::config::kVersion,
                         tallowen::platform::package_install_command(), std::nullopt};
}

void set_install_settings(InstallSettings settings) {
  std::lock_guard lock(settings_mutex());
  settings_slot() = std::move(settings);
}

bool InstallTurns::try_begin(uint32_t uid) {
  std::lock_guard lock(mutex_);
  return under_way_.insert(uid).second;
}

void InstallTurns::end(uint32_t uid) {
  std::lock_guard lock(mutex_);
  under_way_.erase(uid);
}

records::Response install_update(const records::request::InstallUpdate& request,
                                 const platform::PeerCredentials& sender) {
  const InstallSettings settings = current_settings();
  // Held from the copy to the follower's hand-over, so that a stop that waited for the install finds it.
  std::unique_lock install(install_mutex(), std::defer_lock);
  std::shared_ptr<platform::Event> stop;
  auto outcome = [&]() -> Result<Installed> {
    if (!install_turns().try_begin(sender.uid)) return fail(std::string(kInstallUnderWay));
    struct EndTurn {
      uint32_t uid;
      ~EndTurn() { install_turns().end(uid); }
    } end_turn{sender.uid};
    auto checked = check_signature(request, settings);
    if (!checked) return fail(std::move(checked.error()));
    install.lock();
    stop = current_stop();
    if (stop->is_set()) return fail("the service is stopping");
    auto bytes = stage_and_verify(request, sender, *checked);
    if (!bytes) return fail(std::move(bytes.error()));
    blocker::write_user_log(
        sender.uid, fmt::format("update signature verified ({} bytes) — installing without a prompt", *bytes));
    return install_staged(settings, sender.uid, *stop);
  }();
  if (!outcome) {
    blocker::write_user_log(sender.uid, fmt::format("update refused: {}", blocker::outside_text(outcome.error())));
    return records::response::Err{std::move(outcome.error())};
  }
  follow_requester(sender.pid, settings, stop);
  return records::response::Ok{};
}

void open_update_hand_over() {
  std::lock_guard lock(hand_over().mutex);
  hand_over().stop = std::make_shared<platform::Event>();
}

void close_update_hand_over() {
  current_stop()->set();
  // A waiting install answers at once now; once it has, its follower is in the list.
  { std::lock_guard installs(install_mutex()); }
  std::vector<std::jthread> followers;
  {
    std::lock_guard lock(hand_over().mutex);
    followers.swap(hand_over().followers);
  }
  followers.clear();  // joins: each waits for its application's end, within its limit
}

Result<std::string> decode_base64_text(std::string_view text, std::string_view label) {
  if (sodium_init() < 0) return fail(fmt::format("{} is not valid base64: the decoder could not start", label));
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // libsodium's original variant insists on the padding and on zero trailing bits.
  if (text.size() % 4 != 0 ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail(fmt::format("{} is not valid base64: not canonical padded Base64", label));
  bytes.resize(length);
  if (!tallowen::platform::is_valid_utf8(bytes))
    return fail(fmt::format("{} is not valid utf-8: invalid byte sequence", label));
  return bytes;
}

std::filesystem::path update_marker_path() { return tallowen::platform::program_data_dir() / kMarkerName; }

std::filesystem::path staged_installer_path() { return tallowen::platform::program_data_dir() / kStagedName; }

void relaunch_after_update() {
  const std::filesystem::path marker = update_marker_path();
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(marker, error))) return;
  std::filesystem::remove(marker, error);

  const InstallSettings settings = current_settings();
  std::filesystem::path folder;
  if (settings.program_folder) {
    folder = *settings.program_folder;
  } else {
    auto own = tallowen::platform::current_executable_path();
    if (!own || !own->has_parent_path()) return;
    folder = own->parent_path();
  }
  const std::filesystem::path program = folder / "tallowen";
  if (!std::filesystem::is_regular_file(program, error)) {
    blocker::write_log("update finished but the app executable was not found next to the service");
    return;
  }
  std::filesystem::remove(staged_installer_path(), error);

  auto relaunched = [&]() -> tallowen::Status {
    auto user = tallowen::platform::active_console_user();
    if (!user) return fail(std::move(user.error()));
    tallowen::platform::DetachedStart start;
    start.argv = {program.string(), "--updated"};
    start.user = std::move(*user);
    if (auto started = tallowen::platform::start_detached(start); !started)
      return fail(fmt::format("starting the app as the console user failed: {}", started.error()));
    return {};
  }();
  if (!relaunched) {
    blocker::write_log(fmt::format("update finished but relaunch failed: {}", relaunched.error()));
    return;
  }
  blocker::write_log(fmt::format("update finished — relaunched {}",
                                     tallowen::platform::escape_control_characters(program.string())));
}

}  // namespace tallowen::blocker
