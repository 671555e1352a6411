#include "store/file_header.hpp"

#include <algorithm>

namespace tallowen::store {

namespace {

constexpr std::string_view kMagic{"SQLite format 3\0", 16};

}  // namespace

std::string with_standard_header(std::string_view head, uint32_t page_size) {
  std::string bytes(head);
  if (bytes.size() < kStandardHeaderBytes) return bytes;
  bytes.replace(0, kMagic.size(), kMagic);
  // Big-endian; 65536 does not fit and is written as 1.
  const uint32_t field = page_size == 65536 ? 1 : page_size;
  bytes[16] = static_cast<char>(field >> 8);
  bytes[17] = static_cast<char>(field & 0xff);
  // The write and read versions: 1 (rollback journal) or 2 (WAL).
  for (const std::size_t at : {18, 19}) {
    if (bytes[at] != 1 && bytes[at] != 2) bytes[at] = 1;
  }
  // The payload fractions every database file has.
  bytes[21] = 64;
  bytes[22] = 32;
  bytes[23] = 32;
  return bytes;
}

bool has_standard_header(std::string_view head) {
  return std::ranges::any_of(kLegalPageSizes,
                             [head](uint32_t page_size) { return with_standard_header(head, page_size) == head; });
}

}  // namespace tallowen::store
