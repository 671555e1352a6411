#include "blocking/hosts.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "blocking/domain.hpp"
#include "blocking/expand.hpp"
#include "blocking/package_sources.hpp"
#include "platform/child.hpp"
#include "platform/dns_cache.hpp"
#include "platform/hosts_file.hpp"
#include "platform/log.hpp"

namespace tallowen::blocking {

namespace {

namespace platform = tallowen::platform;

constexpr std::string_view kTarget = "tallowen::blocking";
constexpr std::chrono::seconds kFlushTimeLimit{30};
constexpr std::string_view kIpv4Prefix = "0.0.0.0 ";
constexpr std::string_view kIpv6Prefix = ":: ";

std::unexpected<HostsError> failure(HostsError error) { return std::unexpected<HostsError>(std::move(error)); }

// Two leading bytes FF FE or FE FF, or any zero byte.
bool looks_utf16(std::string_view text) {
  if (text.size() >= 2 && ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF'))) {
    return true;
  }
  return text.find('\0') != std::string_view::npos;
}

// One line of a text from a line start: the line without its LF (a CR is kept) and where the next line starts,
// npos after the last line. A text ending in LF has a last, empty line.
struct LineAt {
  std::string_view line;
  std::size_t next = std::string_view::npos;
};

LineAt line_at(std::string_view text, std::size_t start) {
  const std::size_t line_feed = text.find('\n', start);
  if (line_feed == std::string_view::npos) return {text.substr(start), std::string_view::npos};
  return {text.substr(start, line_feed - start), line_feed + 1};
}

std::string_view without_leading_white_space(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\n' ||
                            line.front() == '\f' || line.front() == '\r')) {
    line.remove_prefix(1);
  }
  return line;
}

bool is_begin_line(std::string_view line) { return without_leading_white_space(line).starts_with(BEGIN_MARKER); }
bool is_end_line(std::string_view line) { return without_leading_white_space(line).starts_with(END_MARKER); }
bool is_host_line(std::string_view line) {
  const std::string_view rest = without_leading_white_space(line);
  return rest.starts_with(kIpv4Prefix) || rest.starts_with(kIpv6Prefix);
}
bool is_blank(std::string_view line) { return without_leading_white_space(line).empty(); }

// Start of the first end line at or after the line start `from`: one search for the marker instead of a
// look at each of the block's thousands of lines.
std::size_t find_end_line(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find(END_MARKER, from); at != std::string_view::npos;
       at = text.find(END_MARKER, at + 1)) {
    const std::size_t line_feed = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    const std::size_t line_start = line_feed == std::string_view::npos ? 0 : line_feed + 1;
    if (line_start >= from && is_end_line(text.substr(line_start))) return line_start;
  }
  return std::string_view::npos;
}

std::string_view without_carriage_return(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The end of one of our host lines that an in-place write cut in two: "ample.com", ".0 www.example.com", or
// nothing when the cut fell at its line ending.
bool is_host_line_piece(std::string_view line) {
  line = without_carriage_return(line);
  if (line.empty()) return true;
  const std::size_t space = line.find(' ');
  const std::string_view address = space == std::string_view::npos ? std::string_view() : line.substr(0, space + 1);
  const std::string_view host = space == std::string_view::npos ? line : line.substr(space + 1);
  if (!address.empty() && !kIpv4Prefix.ends_with(address) && !kIpv6Prefix.ends_with(address)) return false;
  constexpr std::string_view kHostCharacters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_";
  return !host.empty() && host.find_first_not_of(kHostCharacters) == std::string_view::npos;
}

// Where the torn tail that starts at this line ends (after its end line; npos when that is the last line), or
// none when no torn tail starts here. A torn tail is what an in-place write of a shorter text leaves when it
// is cut short before the truncate: the rest of the longer block, that is a piece of a line, then host lines
// and the old end line exactly as this writer writes it (or only the rest of that end line).
std::optional<std::size_t> torn_tail_end(std::string_view text, std::size_t start) {
  bool first = true;
  for (std::size_t at = start; at != std::string_view::npos; first = false) {
    const LineAt line = line_at(text, at);
    const std::string_view bare = without_carriage_return(line.line);
    if (bare == END_MARKER || (first && !bare.empty() && END_MARKER.ends_with(bare))) return line.next;
    if (!is_host_line(line.line) && !(first && is_host_line_piece(line.line))) return std::nullopt;
    at = line.next;
  }
  return std::nullopt;
}

void log_repairs(const RenderedHosts& rendered) {
  if (rendered.repaired_unclosed) {
    platform::log_warn(kTarget, "hosts: unclosed Tallowen block repaired, {} foreign line(s) kept",
                       rendered.foreign_kept);
  }
  if (rendered.blocks_found > 1) {
    platform::log_warn(kTarget, "hosts: {} Tallowen blocks found, collapsed to one", rendered.blocks_found);
  }
  if (rendered.torn_tails > 0) {
    platform::log_warn(kTarget, "hosts: the tail a cut-short write left behind the block removed ({} time(s))",
                       rendered.torn_tails);
  }
}

// Settles an in-place write that a crash cut short, before the file is read. While the file is still as the cut
// left it, the write is finished from its record. A file changed since (an edit of the user's) keeps every line
// of its own: only what is ours, the block and what a cut left of one, is removed, and the record's old text is
// never put back. A failure is logged; the record then stays for the next read.
void settle_interrupted_write() {
  const tallowen::Result<platform::InPlaceRecord> settled = platform::finish_interrupted_hosts_write();
  if (!settled) {
    platform::log_warn(kTarget, "hosts: finishing an interrupted write failed: {}", settled.error());
    return;
  }
  if (*settled == platform::InPlaceRecord::none) return;
  if (*settled == platform::InPlaceRecord::finished) {
    platform::log_warn(kTarget, "hosts: finished an interrupted write from {}", platform::hosts_redo_path().string());
    return;
  }
  const tallowen::Result<std::string> bytes = platform::read_hosts_file();
  if (!bytes) {
    platform::log_warn(kTarget, "hosts: repairing after an interrupted write failed: {}", bytes.error());
    return;
  }
  // A UTF-16 file holds nothing of ours to remove.
  if (HostsResult<RenderedHosts> rendered = render_hosts_text(*bytes, std::nullopt); rendered && rendered->text != *bytes) {
    log_repairs(*rendered);
    if (HostsResult<void> written = write_hosts_file(rendered->text); !written) {
      platform::log_warn(kTarget, "hosts: repairing after an interrupted write failed: {}", written.error().text());
      return;
    }
  }
  platform::log_warn(kTarget, "hosts: the file changed after an interrupted write: the block removed, the other lines "
                     "kept, the record {} dropped", platform::hosts_redo_path().string());
  if (const tallowen::Status dropped = platform::drop_hosts_redo_record(); !dropped)
    platform::log_warn(kTarget, "hosts: {}", dropped.error());
}

HostsResult<std::string> read_hosts() {
  settle_interrupted_write();
  tallowen::Result<std::string> bytes = platform::read_hosts_file();
  if (!bytes) return failure(HostsError::io(bytes.error()));
  return std::move(*bytes);
}

// The host lines of a block built here: every line between its two marker lines.
std::size_t count_host_lines(std::string_view block) {
  return static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n')) - 2;
}

// Text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text += bytes[i++];
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + valid]);
      const bool fits = valid == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
      if (!fits) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      text += kReplacement;
      i += std::max<std::size_t>(valid, 1);
    }
  }
  return text;
}

std::string_view without_trailing_white_space(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::string HostsError::text() const {
  switch (kind) {
    case Kind::Io: return fmt::format("io: {}", detail);
    case Kind::NotAdmin: return fmt::format("not running with admin rights — cannot write to {}", detail);
    case Kind::Utf16:
      return "hosts file is UTF-16; refusing to rewrite it (sites not blocked until it is saved as ANSI or UTF-8)";
  }
  return detail;
}

HostsBlock hosts_block_lines(std::span<const std::string> sites, std::span<const std::string> carried_roots) {
  std::vector<std::string> cleaned;
  for (const std::string& site : sites) {
    if (std::optional<std::string> stripped = blocking::strip_scheme(site)) cleaned.push_back(std::move(*stripped));
  }
  blocking::ExpandedHosts expanded = blocking::expand_hosts(cleaned, carried_roots);
  HostsBlock block;
  std::size_t size = BEGIN_MARKER.size() + END_MARKER.size() + 2;
  for (const std::string& host : expanded.hosts)
    size += kIpv4Prefix.size() + kIpv6Prefix.size() + 2 * host.size() + 2;
  block.text.reserve(size);
  block.text.append(BEGIN_MARKER).append("\n");
  for (const std::string& host : expanded.hosts) {
    block.text.append(kIpv4Prefix).append(host).append("\n");
    block.text.append(kIpv6Prefix).append(host).append("\n");
  }
  block.text.append(END_MARKER).append("\n");
  block.left_out = std::move(expanded.left_out);
  return block;
}

HostsResult<RenderedHosts> render_hosts_text(std::string_view file, std::optional<std::string_view> block) {
  if (looks_utf16(file)) return failure(HostsError::utf16());
  const std::string_view line_ending = file.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

  RenderedHosts rendered;
  std::string& output = rendered.text;
  output.reserve(file.size() + (block ? block->size() + block->size() / 8 : 0) + 2);
  std::size_t start = 0;
  while (start != std::string_view::npos) {
    const LineAt at = line_at(file, start);
    start = at.next;
    if (!is_begin_line(at.line)) {
      output.append(at.line).append("\n");
      continue;
    }
    const std::size_t end = start == std::string_view::npos ? start : find_end_line(file, start);
    if (end != std::string_view::npos) {
      ++rendered.blocks_found;
      start = line_at(file, end).next;
      while (start != std::string_view::npos) {
        const std::optional<std::size_t> tail = torn_tail_end(file, start);
        if (!tail) break;
        ++rendered.torn_tails;
        start = *tail;
      }
      continue;
    }
    // A begin line without an end line: drop what looks like ours, keep the rest of the file from the
    // first line that does not.
    rendered.repaired_unclosed = true;
    while (start != std::string_view::npos) {
      const LineAt next = line_at(file, start);
      if (!is_blank(next.line) && !is_host_line(next.line)) break;
      start = next.next;
    }
    if (start != std::string_view::npos) {
      const std::string_view rest = file.substr(start);
      rendered.foreign_kept += static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1;
    }
  }

  output.resize(without_trailing_white_space(output).size());
  if (!output.empty()) output.append(line_ending);
  if (block) {
    output.append(line_ending);
    std::string_view lines = *block;
    // The block's own line ending is LF: only a CRLF file needs it rewritten line by line.
    if (line_ending == "\n") {
      output.append(lines);
      if (!lines.empty() && lines.back() != '\n') output.append(line_ending);
      lines = {};
    }
    while (!lines.empty()) {
      const std::size_t line_feed = lines.find('\n');
      output.append(lines.substr(0, line_feed)).append(line_ending);
      lines.remove_prefix(line_feed == std::string_view::npos ? lines.size() : line_feed + 1);
    }
  }
  return rendered;
}

namespace {

// The block of the site list last asked for: the service asks for the same list on every pass, for its writes
// and its read-back checks, so the block is built once per change of the list (or of the package sources).
std::shared_ptr<const HostsBlock> block_for(std::span<const std::string> sites,
                                            std::span<const std::string> carried_roots) {
  struct Cache {
    std::mutex mutex;
    std::vector<std::string> sites;
    std::vector<std::string> carried_roots;
    std::shared_ptr<const std::vector<std::string>> package_sources;
    std::shared_ptr<const HostsBlock> block;
  };
  static Cache cache;
  std::shared_ptr<const std::vector<std::string>> package_sources = blocking::package_source_hosts();
  const std::lock_guard lock(cache.mutex);
  const bool same = cache.block && std::ranges::equal(cache.sites, sites) &&
                    std::ranges::equal(cache.carried_roots, carried_roots) && cache.package_sources == package_sources;
  if (!same) {
    cache.block = std::make_shared<const HostsBlock>(hosts_block_lines(sites, carried_roots));
    cache.sites.assign(sites.begin(), sites.end());
    cache.carried_roots.assign(carried_roots.begin(), carried_roots.end());
    cache.package_sources = std::move(package_sources);
  }
  return cache.block;
}

}  // namespace

HostsResult<void> write_hosts_file(std::string_view bytes, const HostsWriteFaults& faults) {
  // The temporary file is truncated when a crash left it there, and removed by a failed replacement.
  const tallowen::Status replaced = platform::replace_hosts_file(bytes, faults.atomic);
  if (!replaced) {
    platform::log_warn(kTarget, "atomic hosts write failed ({}); falling back to in-place write", replaced.error());
    // A hosts file mounted onto its name (as in containers) cannot be renamed over but can be written in place.
    const tallowen::Status written = platform::write_hosts_in_place(bytes, faults.in_place);
    if (!written) return failure(HostsError::io(written.error()));
  }
  // The file is whole as written: the record of an earlier cut has nothing left to finish.
  if (const tallowen::Status dropped = platform::drop_hosts_redo_record(); !dropped)
    platform::log_warn(kTarget, "hosts: {}", dropped.error());
  return {};
}

bool hosts_writable() { return platform::hosts_file_writable(); }

std::optional<HostsError> hosts_write_refusal() {
  std::optional<platform::HostsWriteRefusal> refusal = platform::hosts_write_refusal();
  if (!refusal) return std::nullopt;
  if (refusal->rights) return HostsError::not_admin(platform::hosts_path().string());
  return HostsError::io(std::move(refusal->cause));
}

HostsResult<std::size_t> apply_hosts_block(std::span<const std::string> sites,
                                           std::span<const std::string> carried_roots) {
  settle_interrupted_write();
  // The open that reads the file also tells whether it may be rewritten.
  tallowen::Result<platform::HostsFileForRewrite> file = platform::read_hosts_for_rewrite();
  if (!file) return failure(HostsError::io(std::move(file.error())));
  if (!file->writable)
    return failure(hosts_write_refusal().value_or(HostsError::not_admin(platform::hosts_path().string())));

  const std::shared_ptr<const HostsBlock> built = block_for(sites, carried_roots);
  const HostsBlock& block = *built;
  if (!block.left_out.empty()) {
    platform::log_warn(kTarget, "hosts: {} protected host(s) left out of the block: {}", block.left_out.size(),
                       block.left_out);
  }
  HostsResult<RenderedHosts> rendered = render_hosts_text(file->bytes, block.text);
  if (!rendered) return failure(std::move(rendered.error()));
  log_repairs(*rendered);

  HostsResult<void> written = write_hosts_file(rendered->text);
  if (!written) return failure(std::move(written.error()));
  return count_host_lines(block.text);
}

HostsResult<bool> clear_hosts_block() {
  if (std::optional<HostsError> refusal = hosts_write_refusal()) return failure(std::move(*refusal));
  platform::remove_hosts_temp();
  HostsResult<std::string> file = read_hosts();
  if (!file) return failure(std::move(file.error()));

  HostsResult<RenderedHosts> rendered = render_hosts_text(*file, std::nullopt);
  if (!rendered) {
    platform::log_warn(kTarget, "hosts: file is UTF-16, nothing of ours can be in it; clear skipped");
    return false;
  }
  log_repairs(*rendered);
  if (rendered->text == *file) return true;
  HostsResult<void> written = write_hosts_file(rendered->text);
  if (!written) return failure(std::move(written.error()));
  return true;
}

HostsResult<bool> hosts_block_intact(std::span<const std::string> sites, std::span<const std::string> carried_roots) {
  HostsResult<std::string> file = read_hosts();
  if (!file) return failure(std::move(file.error()));
  if (looks_utf16(*file)) return failure(HostsError::utf16());
  const std::shared_ptr<const HostsBlock> built = block_for(sites, carried_roots);
  const std::string& expected = built->text;

  // Lines are compared as bytes: the expected block is ASCII, so no line with an invalid UTF-8 sequence
  // could equal it whether or not the sequence were replaced first.
  std::string captured;
  bool inside = false;
  bool have_block = false;
  for (std::size_t start = 0; start != std::string_view::npos;) {
    const LineAt at = line_at(*file, start);
    start = at.next;
    std::string_view line = at.line;
    if (is_begin_line(line)) {
      if (inside || have_block) return false;
      inside = true;
      captured.append(BEGIN_MARKER).append("\n");
    } else if (inside && is_end_line(line)) {
      // The leftovers of a cut-short write behind the block need a repair.
      if (start != std::string_view::npos && torn_tail_end(*file, start)) return false;
      captured.append(END_MARKER).append("\n");
      inside = false;
      have_block = true;
    } else if (inside) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      captured.append(line).append("\n");
    }
  }
  if (inside || !have_block) return false;
  return captured == expected;
}

HostsResult<void> clear_hosts_and_flush() {
  HostsResult<bool> cleared = clear_hosts_block();
  if (!cleared) return failure(std::move(cleared.error()));
  flush_dns_cache();
  return {};
}

void flush_dns_cache() {
  const std::optional<std::vector<std::string>> command = platform::dns_flush_command();
  if (!command) return;  // this machine keeps no resolver cache we can flush
  const std::string shown = fmt::format("{}", fmt::join(*command, " "));
  const tallowen::Result<platform::ChildResult> result =
      platform::run_child(platform::ChildRequest{*command, {}, kFlushTimeLimit});
  if (!result) {
    platform::log_warn(kTarget, "failed to spawn {}: {}", command->front(), result.error());
    return;
  }
  if (result->timed_out) {
    platform::log_warn(kTarget, "{} did not finish within {} s and was killed", shown, kFlushTimeLimit.count());
    return;
  }
  if (result->exit_code != 0) {
    platform::log_warn(kTarget, "{} returned non-zero: {}", shown,
                       without_trailing_white_space(utf8_lossy(result->stderr_bytes)));
    return;
  }
  platform::log_debug(kTarget, "DNS resolver cache flushed");
}

}  // namespace tallowen::blocking
