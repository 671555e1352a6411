#include "blocking/package_sources.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "blocking/domain.hpp"
#include "platform/ascii.hpp"
#include "platform/atomic_file.hpp"
#include "platform/sysroot.hpp"

namespace tallowen::blocking {

namespace {

namespace platform = tallowen::platform;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start < line.size()) {
    while (start < line.size() && is_blank(line[start])) ++start;
    std::size_t end = start;
    while (end < line.size() && !is_blank(line[end])) ++end;
    if (end > start) words.push_back(line.substr(start, end - start));
    start = end;
  }
  return words;
}

// Calls `see` with each line of the text, without its line ending.
template <class See>
void for_each_line(std::string_view text, const See& see) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    see(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

void add_host(std::vector<std::string>& hosts, std::string_view uri) {
  if (std::optional<std::string> host = source_uri_host(uri)) hosts.push_back(std::move(*host));
}

// The text of a source file, or nothing when it cannot be read.
std::optional<std::string> source_text(const std::filesystem::path& path) {
  const tallowen::Result<std::optional<std::string>> text = platform::read_file_if_exists(path);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

struct Published {
  std::mutex mutex;
  std::shared_ptr<const std::vector<std::string>> hosts = std::make_shared<const std::vector<std::string>>();
};

Published& published() {
  static Published cell;
  return cell;
}

}  // namespace

std::optional<std::string> source_uri_host(std::string_view uri) {
  const std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view authority = uri.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find('/'));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  authority = authority.substr(0, authority.find(':'));
  std::string host = platform::ascii_lower(authority);
  while (host.ends_with('.')) host.pop_back();
  if (!is_valid_host(host)) return std::nullopt;
  return host;
}

std::vector<std::string> one_line_source_hosts(std::string_view text) {
  std::vector<std::string> hosts;
  for_each_line(text, [&](std::string_view line) {
    const std::vector<std::string_view> words = words_of(line.substr(0, line.find('#')));
    if (words.empty() || (words[0] != "deb" && words[0] != "deb-src")) return;
    std::size_t at = 1;
    // Options between "[" and "]", as one word or several.
    if (at < words.size() && words[at].starts_with('[')) {
      while (at < words.size() && !words[at].ends_with(']')) ++at;
      ++at;
    }
    if (at < words.size()) add_host(hosts, words[at]);
  });
  return hosts;
}

std::vector<std::string> deb822_source_hosts(std::string_view text) {
  std::vector<std::string> hosts;
  bool in_uris = false;
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with('#')) return;
    if (!line.empty() && is_blank(line.front())) {
      // A continuation line belongs to the field above it.
      if (in_uris) {
        for (std::string_view word : words_of(line)) add_host(hosts, word);
      }
      return;
    }
    const std::size_t colon = line.find(':');
    in_uris = colon != std::string_view::npos && platform::ascii_lower(line.substr(0, colon)) == "uris";
    if (in_uris) {
      for (std::string_view word : words_of(line.substr(colon + 1))) add_host(hosts, word);
    }
  });
  return hosts;
}

std::vector<std::string> read_package_source_hosts() {
  const std::filesystem::path apt = platform::system_path("/etc/apt");
  std::vector<std::string> hosts;
  if (std::optional<std::string> text = source_text(apt / "sources.list")) hosts = one_line_source_hosts(*text);
  std::error_code error;
  for (std::filesystem::directory_iterator entry(apt / "sources.list.d", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::filesystem::path& path = entry->path();
    std::vector<std::string> named;
    if (path.extension() == ".list") {
      if (std::optional<std::string> text = source_text(path)) named = one_line_source_hosts(*text);
    } else if (path.extension() == ".sources") {
      if (std::optional<std::string> text = source_text(path)) named = deb822_source_hosts(*text);
    }
    hosts.insert(hosts.end(), named.begin(), named.end());
  }
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

void refresh_package_sources() {
  auto hosts = std::make_shared<const std::vector<std::string>>(read_package_source_hosts());
  Published& cell = published();
  std::lock_guard lock(cell.mutex);
  cell.hosts = std::move(hosts);
}

std::shared_ptr<const std::vector<std::string>> package_source_hosts() {
  Published& cell = published();
  std::lock_guard lock(cell.mutex);
  return cell.hosts;
}

}  // namespace tallowen::blocking
