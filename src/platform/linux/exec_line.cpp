#include "platform/linux/exec_line.hpp"

#include <span>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace tallowen::platform {

namespace {

using tallowen::fail;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Characters that make a shell script more than one plain command.
bool has_shell_syntax(std::string_view script) {
  return script.find_first_of(";|&<>()`$*?~{}\n") != std::string_view::npos;
}

// Splits with the quoting rules; `field_codes` removes field codes as it goes.
Result<std::vector<std::string>> split_words(std::string_view line, bool field_codes) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool kept_text = false;  // the word holds something besides removed field codes (quotes count)
  auto finish = [&] {
    if (in_word && kept_text) words.push_back(std::move(word));
    word.clear();
    in_word = false;
    kept_text = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (is_blank(c)) {
      finish();
      continue;
    }
    in_word = true;
    if (c == '"') {
      kept_text = true;
      for (++i;; ++i) {
        if (i >= line.size()) return fail("exec line: unbalanced double quote");
        if (line[i] == '"') break;
        if (line[i] == '\\') {
          if (++i >= line.size()) return fail("exec line: unbalanced double quote");
        }
        word += line[i];
      }
    } else if (c == '\'') {
      kept_text = true;
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return fail("exec line: unbalanced single quote");
      word.append(line.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '\\') {
      if (++i >= line.size()) return fail("exec line: a lone backslash at the end");
      word += line[i];
      kept_text = true;
    } else if (c == '%' && field_codes) {
      if (++i >= line.size()) return fail("exec line: a lone % at the end");
      const char code = line[i];
      if (code == '%') {
        word += '%';
        kept_text = true;
      } else if (std::string_view("fFuUickdDnNvm").find(code) == std::string_view::npos) {
        return fail(fmt::format("exec line: unknown field code %{}",
                                escape_control_characters(std::string_view(&line[i], 1))));
      }
    } else {
      word += c;
      kept_text = true;
    }
  }
  finish();
  return words;
}

Result<LaunchTarget> target_of(std::span<const std::string> words, int depth);

// How often the line uses the word "exec" (as a command word, not inside another word).
int mentions_exec(std::string_view line) {
  int count = 0;
  for (std::size_t at = line.find("exec"); at != std::string_view::npos; at = line.find("exec", at + 4)) {
    const bool starts = at == 0 || std::string_view(" \t;&|(").find(line[at - 1]) != std::string_view::npos;
    const bool ends = at + 4 == line.size() || std::string_view(" \t;").find(line[at + 4]) != std::string_view::npos;
    count += starts && ends ? 1 : 0;
  }
  return count;
}

// env [-i] [-u NAME] [-C DIR] [--] [NAME=VALUE]... PROGRAM ARGS
Result<LaunchTarget> env_target(std::span<const std::string> words, int depth) {
  std::size_t i = 1;
  while (i < words.size()) {
    const std::string& word = words[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (word == "-S" || word.starts_with("-S") || word.starts_with("--split-string"))
      return fail("exec line: env -S hides the program");
    if (word == "-u" || word == "--unset" || word == "-C" || word == "--chdir") {
      i += 2;
    } else if (word.starts_with("-")) {
      ++i;
    } else {
      break;
    }
  }
  while (i < words.size() && words[i].find('=') != std::string::npos) ++i;
  return target_of(words.subspan(std::min(i, words.size())), depth + 1);
}

// flatpak run [--option[=value]]... APP_ID ARGS
Result<LaunchTarget> flatpak_target(std::span<const std::string> words) {
  LaunchTarget target;
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--command") {
      if (i + 1 >= words.size()) return fail("exec line: flatpak --command without a value");
      target.flatpak_command = words[++i];
    } else if (word.starts_with("--command=")) {
      target.flatpak_command = word.substr(std::string_view("--command=").size());
    } else if (word.starts_with("-")) {
      continue;
    } else {
      target.flatpak = word;
      return target;
    }
  }
  return fail("exec line: flatpak run without an application");
}

Result<LaunchTarget> target_of(std::span<const std::string> words, int depth) {
  if (words.empty()) return fail("exec line: no program");
  if (depth > 4) return fail("exec line: too many nested launchers");
  const std::string_view program = base_name(words[0]);
  if (program == "env") return env_target(words, depth);
  if (program == "flatpak" && words.size() > 1 && words[1] == "run") return flatpak_target(words);
  if ((program == "sh" || program == "bash" || program == "dash") && words.size() > 2 && words[1] == "-c") {
    if (has_shell_syntax(words[2])) return fail("exec line: the shell command is more than one program");
    auto inner = split_words(words[2], false);
    if (!inner) return fail(inner.error());
    std::span<const std::string> rest(*inner);
    if (!rest.empty() && rest.front() == "exec") rest = rest.subspan(1);
    return target_of(rest, depth + 1);
  }
  if (program.empty()) return fail("exec line: no program");
  return LaunchTarget{words[0], std::nullopt, std::nullopt};
}

}  // namespace

Result<std::vector<std::string>> split_exec(std::string_view exec) { return split_words(exec, true); }

Result<LaunchTarget> launch_target(const std::vector<std::string>& words) { return target_of(words, 0); }

std::optional<std::string> wrapper_exec_target(std::string_view script) {
  std::optional<std::string> found;
  int exec_words = 0;
  while (!script.empty()) {
    const std::size_t end = script.find('\n');
    std::string_view line = script.substr(0, end);
    script.remove_prefix(end == std::string_view::npos ? script.size() : end + 1);
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    if (line.starts_with("#")) continue;
    exec_words += mentions_exec(line);
    if (!line.starts_with("exec ") && !line.starts_with("exec\t")) continue;
    auto words = split_words(line.substr(5), false);
    if (!words || words->empty()) continue;
    const std::string& program = words->front();
    if (program.starts_with("/") && program.find_first_of("$`*?") == std::string::npos) found = program;
  }
  if (exec_words != 1) return std::nullopt;
  return found;
}

}  // namespace tallowen::platform
