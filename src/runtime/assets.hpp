// The web front end embedded in the program: a constant table of Brotli-compressed files, and the fetch
// that the web view's asset requests go through. Nothing of the interface is read from disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::runtime {

// One embedded file: its path (beginning with "/"), its Brotli stream and its size once decompressed.
struct EmbeddedAsset {
  std::string_view path;
  std::span<const std::uint8_t> compressed;
  std::size_t size = 0;
};

struct Asset {
  std::vector<std::uint8_t> bytes;
  std::string mime_type;
};

// The table generated at build time from the built front end (empty when none was built).
std::span<const EmbeddedAsset> embedded_assets();

// Decompresses one embedded file; a stream that is damaged or of the wrong size fails.
tallowen::Result<std::vector<std::uint8_t>> decompress(const EmbeddedAsset& asset);

// The MIME type of a file, from its name and, when the name does not tell, from its first bytes.
std::string mime_type_for(std::string_view path, std::span<const std::uint8_t> content);

// Answers a request path of the application origin. "/" and "" mean the entry page; a path that names no
// file tries the path with ".html", then with "/index.html", then the entry page itself.
tallowen::Result<Asset> fetch_asset(std::span<const EmbeddedAsset> table, std::string_view request_path);

// The same against the embedded table.
tallowen::Result<Asset> fetch_asset(std::string_view request_path);

}  // namespace tallowen::runtime
