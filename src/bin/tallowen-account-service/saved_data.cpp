#include "bin/tallowen-account-service/saved_data.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "platform/app_dirs.hpp"
#include "platform/atomic_file.hpp"
#include "platform/os_error.hpp"

namespace tallowen::account_service {

namespace {

constexpr std::string_view kProgramFolder = "tallowen-account-service";

}  // namespace

tallowen::Result<std::filesystem::path> default_data_dir() {
  auto data_home = tallowen::platform::user_data_home();
  if (!data_home) return tallowen::fail(std::move(data_home.error()));
  return *data_home / kProgramFolder;
}

tallowen::Result<std::optional<nlohmann::json>> SavedData::load(const std::function<void(std::string_view)>& log) {
  std::lock_guard lock(mutex_);
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) return tallowen::fail(fmt::format("create {}: {}", folder_.string(), error.message()));
  ::chmod(folder_.c_str(), 0700);

  auto text = tallowen::platform::read_file_if_exists(file());
  if (!text) return tallowen::fail(std::move(text.error()));
  if (!*text) return std::optional<nlohmann::json>();
  nlohmann::json state = nlohmann::json::parse(**text, nullptr, false);
  const auto version = state.is_object() ? state.find("version") : state.end();
  const bool readable = state.is_object() && version != state.end() && version->is_number_integer() &&
                        version->get<int64_t>() == kStateVersion;
  if (!readable) {
    const std::filesystem::path aside = folder_ / fmt::format("{}.bad", kStateFileName);
    std::filesystem::rename(file(), aside, error);
    if (error) return tallowen::fail(fmt::format("move {} aside: {}", file().string(), error.message()));
    if (log) log(fmt::format("saved data unreadable; moved aside to {} and starting empty", aside.string()));
    return std::optional<nlohmann::json>();
  }
  on_disk_ = std::move(**text);
  return std::optional<nlohmann::json>(std::move(state));
}

tallowen::Status SavedData::save(const std::function<nlohmann::json()>& snapshot) {
  std::lock_guard lock(mutex_);
  nlohmann::json state = snapshot();
  state["version"] = kStateVersion;
  std::string text = state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text == on_disk_) return {};
  const std::filesystem::path temporary = folder_ / fmt::format("{}.tmp", kStateFileName);
  if (auto written = tallowen::platform::replace_private_file_through(file(), temporary, text); !written)
    return written;
  on_disk_ = std::move(text);
  return {};
}

}  // namespace tallowen::account_service
