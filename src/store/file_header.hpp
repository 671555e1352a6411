// SQLite's file header as a damaged database file may have lost it: the bytes every database file begins with
// and its page size, which a copy of the file can be given back so that SQLite reads the pages behind them again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallowen::store {

// The page sizes a database file may have: 512 to 65536 bytes, powers of two.
inline constexpr std::array<uint32_t, 8> kLegalPageSizes{512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};

// The bytes of the header that the standard one fixes (the header itself is 100 bytes).
inline constexpr std::size_t kStandardHeaderBytes = 24;

// The first bytes of a database file (`head`, at least kStandardHeaderBytes) with SQLite's standard header in
// place and pages of `page_size` bytes: the magic "SQLite format 3\0", the page size, and the format versions
// and payload fractions where they hold a value no database file has. Every other byte stays as it is.
std::string with_standard_header(std::string_view head, uint32_t page_size);

// Whether the first bytes of a database file are a standard header already, with one of the legal page sizes (which
// may still be the wrong one).
bool has_standard_header(std::string_view head);

}  // namespace tallowen::store
