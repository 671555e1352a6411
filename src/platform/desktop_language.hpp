// The language of the desktop session, for the texts the application shows outside its window (desktop
// notifications, the notices it files in the inbox): French when the messages locale is French, else English.
#pragma once

namespace tallowen::platform {

enum class Language { en, fr };

// Linux: the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty ("fr", "fr_FR.UTF-8", ...).
Language desktop_language();

}  // namespace tallowen::platform
