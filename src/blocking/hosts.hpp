// The hosts-file block: one marked block at the end of the system's hosts file maps every blocked name to
// the unroutable addresses 0.0.0.0 and ::. Everything outside the block belongs to the user and to other
// programs and stays where it stands, an empty line before a block in the middle too; only white space at the
// very end of that text is normalised (so the empty line written before a block at the end goes with it). What an
// in-place write cut short can leave is ours too: the tail of a longer block behind the new end line (a piece of
// a line, host lines, the old end line). Every read and write of the file first settles such a write: finished
// from its redo record while the file is still the torn one, else (the file changed since) repaired by removing
// the block's lines, never by putting old text back.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"

namespace tallowen::blocking {

inline constexpr std::string_view BEGIN_MARKER = "# BEGIN TALLOWEN (do not edit between these markers)";
inline constexpr std::string_view END_MARKER = "# END TALLOWEN";

// The error of every hosts-file operation; callers log or return its display text.
struct HostsError {
  enum class Kind { Io, NotAdmin, Utf16 };

  Kind kind = Kind::Io;
  std::string detail;  // Io: the I/O error's text; NotAdmin: the hosts file's path; Utf16: empty

  static HostsError io(std::string error) { return HostsError{Kind::Io, std::move(error)}; }
  static HostsError not_admin(std::string path) { return HostsError{Kind::NotAdmin, std::move(path)}; }
  static HostsError utf16() { return HostsError{Kind::Utf16, {}}; }

  // "io: {}", "not running with admin rights — cannot write to {}" or the UTF-16 refusal.
  std::string text() const;
};

template <class T>
using HostsResult = std::expected<T, HostsError>;

struct RenderedHosts {
  std::string text;                // the new file bytes
  std::size_t blocks_found = 0;    // closed blocks removed
  std::size_t foreign_kept = 0;    // lines kept after an unclosed begin line
  bool repaired_unclosed = false;  // a begin line without an end line was dropped
  std::size_t torn_tails = 0;      // leftovers of a longer block behind a block's end line, dropped
};

struct HostsBlock {
  std::string text;                    // marker lines and host lines, each ending in LF
  std::vector<std::string> left_out;   // expanded names left out because they are never blocked
};

// Test hooks for write_hosts_file: make the write through the temporary file and/or the in-place fallback fail.
struct HostsWriteFaults {
  tallowen::platform::ReplaceFaults atomic;
  tallowen::platform::InPlaceFaults in_place;
};

// Writes the block for these sites (carried roots: the wildcard roots the DNS policy layer carries; names
// under them get no front doors). Returns the number of host lines written (two per name).
HostsResult<std::size_t> apply_hosts_block(std::span<const std::string> sites,
                                           std::span<const std::string> carried_roots);

// Removes every block; writes nothing when the file would not change. False when the clear was skipped: a
// UTF-16 file is never ours to edit (and can hold no block of ours).
HostsResult<bool> clear_hosts_block();

// Whether the file holds exactly one closed block, equal to the one these arguments produce, and no torn tail
// behind it.
HostsResult<bool> hosts_block_intact(std::span<const std::string> sites, std::span<const std::string> carried_roots);

// clear_hosts_block, then flush_dns_cache when it succeeded.
HostsResult<void> clear_hosts_and_flush();

// True when this process may write the hosts file.
bool hosts_writable();

// Why this process may not write the hosts file, or none when it may: NotAdmin when running elevated would let
// it, else Io with the real cause (a folder in the file's place, an immutable file, a read-only file system).
std::optional<HostsError> hosts_write_refusal();

// Makes the machine's resolver cache forget what it learned; failures are only logged.
void flush_dns_cache();

// The block text for these sites, and the names left out because they are never blocked.
HostsBlock hosts_block_lines(std::span<const std::string> sites, std::span<const std::string> carried_roots);

// The file with every block (and what a cut-short write left of one) removed and, when given, the block
// appended at the end; fails with Utf16.
HostsResult<RenderedHosts> render_hosts_text(std::string_view file, std::optional<std::string_view> block);

// Replaces the hosts file through the temporary file beside it; when that fails, writes in place.
HostsResult<void> write_hosts_file(std::string_view bytes, const HostsWriteFaults& faults = {});

}  // namespace tallowen::blocking
