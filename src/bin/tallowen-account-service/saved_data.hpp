// The local account service's data folder: what a restart keeps (accounts, study rooms, feature requests) in
// one file, state.json, replaced whole through a temporary file (written, synced, renamed) and readable by its
// user alone. A file that cannot be read back as this service's data is moved aside to state.json.bad, kept for
// inspection, and the service starts without it.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace tallowen::account_service {

inline constexpr std::string_view kStateFileName = "state.json";
// The form of state.json this program writes and reads.
inline constexpr int kStateVersion = 1;

// The program's data folder unless it is told another: $XDG_DATA_HOME/tallowen-account-service, or
// $HOME/.local/share/tallowen-account-service when XDG_DATA_HOME is unset, empty or relative.
tallowen::Result<std::filesystem::path> default_data_dir();

class SavedData {
 public:
  explicit SavedData(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Creates the folder (owner only) when missing and reads the file: the saved object, or none when there is no
  // file or a damaged one was moved aside (said through `log`). Fails when the folder cannot be made or the file
  // cannot be read or moved aside.
  tallowen::Result<std::optional<nlohmann::json>> load(const std::function<void(std::string_view)>& log);

  // Writes what `snapshot` gives (taken under this object's lock, so that the last write holds the latest data),
  // unless it is the text already on disk.
  tallowen::Status save(const std::function<nlohmann::json()>& snapshot);

  std::filesystem::path file() const { return folder_ / kStateFileName; }

 private:
  std::filesystem::path folder_;
  std::mutex mutex_;
  std::string on_disk_;
};

}  // namespace tallowen::account_service
