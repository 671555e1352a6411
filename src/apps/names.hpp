// Ids, display names and the order of installed applications.
#pragma once

#include <string>
#include <string_view>


namespace tallowen::apps {

// The id of a program file: its name lower-cased in ASCII with ".exe" added, so that ids written on Windows
// devices ("discord.exe") and Linux programs ("discord") name the same thing. A name already ending in ".exe"
// (in any case) keeps that ending once.
std::string app_id_for_file_name(std::string_view file_name);

// "my-cool_app.exe" -> "My Cool App": a trailing ".exe" or ".EXE" removed, "-" and "_" become spaces, words
// split at Unicode white space, each word's first character upper-cased, joined with single spaces.
std::string pretty_exe_name(std::string_view file_name);

// The key the list sorts names by: the name fully lower-cased (Unicode), compared bytewise; names equal
// after lower-casing keep their listing order (the sort is stable).
std::string name_sort_key(std::string_view name);

}  // namespace tallowen::apps
