// The local account service's data folder: what a restart keeps (accounts, study rooms, feature requests) in
// one file, state.json, replaced whole through a temporary file (written, synced, renamed) and readable by its
// user alone. A damaged file gives up only what cannot be read: each of its lists (accounts, sign-ins, feature
// requests, study rooms) is read entry by entry (records/damaged_list.hpp), and the file is kept as
// state.json.bad-<UTC time> (a second name for the same bytes, never over an earlier copy). Something that is not
// this service's data at all (another form, a folder, a link, a file that cannot be read) is moved aside under
// such a name and the service starts without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace tallowen::account_service {

inline constexpr std::string_view kStateFileName = "state.json";
// The form of state.json this program writes and reads.
inline constexpr int kStateVersion = 1;

// The program's data folder unless it is told another: $XDG_DATA_HOME/tallowen-account-service, or
// $HOME/.local/share/tallowen-account-service when XDG_DATA_HOME is unset, empty or relative.
tallowen::Result<std::filesystem::path> default_data_dir();

// What was read of state.json.
struct LoadedState {
  std::optional<nlohmann::json> state;  // none: no file, or one moved aside
  bool damaged = false;                 // only part of the file could be read
  std::vector<std::string> lost;        // what was left out and why, with its place in the file
  std::size_t lost_entries = 0;         // the entries those parts held
  // Set when the text ends inside its value (a file cut short): its size. What followed the last entry read is
  // lost, and how much that was cannot be known.
  std::optional<std::size_t> ends_early_at;
  std::size_t entries_read = 0;  // of a file whose whole does not parse
};

// Reads state.json of `folder` without changing anything: the object and whether only part of it could be read;
// none for a missing file or one that is not this service's data. Fails with the reason such a file is not. A
// section that lacks a key this version writes while it holds one no version writes is damaged too: what the
// damaged key holds is left out (and stays in the file's copy), never read as nothing.
tallowen::Result<LoadedState> read_state(const std::filesystem::path& folder);
// The same for the text of the file `file` (which the log lines name).
tallowen::Result<LoadedState> read_state_text(std::string_view text, const std::filesystem::path& file);

class SavedData {
 public:
  explicit SavedData(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Creates the folder (owner only) when missing, removes the temporary file a save cut short left (logged
  // through `log`) and reads the file. A file that is not this service's data is moved aside (logged through
  // `log`). Fails when the folder cannot be made or a file in the way cannot be moved aside.
  tallowen::Result<LoadedState> load(const std::function<void(std::string_view)>& log);

  // Keeps the file as it is now under a .bad name of its own; answers that name.
  tallowen::Result<std::filesystem::path> keep_damaged_copy();

  // Writes the state (its text, `text`) unless it is the text already on disk.
  tallowen::Status save(std::string text);

  std::filesystem::path file() const { return folder_ / kStateFileName; }

 private:
  // The temporary file a save writes before it takes the file's place.
  std::filesystem::path temporary_file() const;

  std::filesystem::path folder_;
  std::string on_disk_;
};

// The state's text as the service writes it.
std::string state_text(const nlohmann::json& state);

}  // namespace tallowen::account_service
