// The focus-sound files of the local service: the sound base URL of development builds points here, and every
// sound of the front end's catalogue that is not pending answers with a short generated loop (a WAV file under
// the catalogue's ".mp3" name; players go by the content, not the name). No media is downloaded or shipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallowen::account_service {

// The path prefix of the sound files, the last segment of the sound base URL.
inline constexpr std::string_view kSoundsPrefix = "/Sounds/";

// The loop of the sound at a decoded request path ("/Sounds/1 - Coffee Shops/athens.mp3"); none for a path
// that names no playable sound.
std::optional<std::string> focus_sound_loop(std::string_view path);

}  // namespace tallowen::account_service
