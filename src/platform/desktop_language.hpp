// The two languages the application speaks, and the language of the desktop session, for the texts shown
// before the user's interface language can be read: French when the messages locale is French, else English.
#pragma once

namespace tallowen::platform {

enum class Language { en, fr };

// Linux: the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty ("fr", "fr_FR.UTF-8", ...).
Language desktop_language();

}  // namespace tallowen::platform
