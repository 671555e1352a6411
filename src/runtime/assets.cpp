#include "runtime/assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/ascii.hpp"

namespace tallowen::runtime {
namespace {

constexpr std::string_view kEntryPage = "index.html";

struct TypeByExtension {
  std::string_view extension;
  std::string_view mime_type;
};

constexpr std::array<TypeByExtension, 19> kTypesByExtension{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".mp4", "video/mp4"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".json", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain"},
    {".map", "application/json"},
}};

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return platform::equal_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

bool starts_with_bytes(std::span<const std::uint8_t> content, std::string_view prefix, std::size_t offset = 0) {
  if (content.size() < offset + prefix.size()) return false;
  return std::ranges::equal(content.subspan(offset, prefix.size()), prefix,
                            [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

// The opening of a text file, lower-cased, without leading white space (enough to tell markup apart).
std::string text_opening(std::span<const std::uint8_t> content) {
  std::string opening;
  for (std::uint8_t byte : content) {
    if (opening.empty() && (byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n')) continue;
    opening.push_back(platform::ascii_lower(static_cast<char>(byte)));
    if (opening.size() == 512) break;
  }
  return opening;
}

std::string_view sniff_type(std::span<const std::uint8_t> content) {
  if (starts_with_bytes(content, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(content, "GIF87a") || starts_with_bytes(content, "GIF89a")) return "image/gif";
  if (starts_with_bytes(content, std::string_view("\x00\x00\x01\x00", 4))) return "image/vnd.microsoft.icon";
  if (starts_with_bytes(content, "ftyp", 4)) return "video/mp4";
  if (starts_with_bytes(content, "wOF2")) return "font/woff2";
  const std::string opening = text_opening(content);
  if (opening.starts_with("<!doctype html") || opening.starts_with("<html")) return "text/html";
  if (opening.starts_with("<svg") || (opening.starts_with("<?xml") && opening.find("<svg") != std::string::npos)) {
    return "image/svg+xml";
  }
  return "application/octet-stream";
}

const EmbeddedAsset* find(std::span<const EmbeddedAsset> table, std::string_view relative_path) {
  auto match = std::ranges::find_if(table, [&](const EmbeddedAsset& asset) {
    return asset.path.size() == relative_path.size() + 1 && asset.path.front() == '/' &&
           asset.path.substr(1) == relative_path;
  });
  return match == table.end() ? nullptr : &*match;
}

}  // namespace

tallowen::Result<std::vector<std::uint8_t>> decompress(const EmbeddedAsset& asset) {
  std::vector<std::uint8_t> bytes(asset.size);
  std::uint8_t empty_output = 0;
  std::size_t decoded_size = bytes.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      asset.compressed.size(), asset.compressed.data(), &decoded_size, bytes.empty() ? &empty_output : bytes.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return tallowen::fail(fmt::format("decompress asset {}: damaged Brotli stream or more than {} bytes",
                                      asset.path, asset.size));
  }
  if (decoded_size != asset.size) {
    return tallowen::fail(
        fmt::format("decompress asset {}: expected {} bytes, got {}", asset.path, asset.size, decoded_size));
  }
  return bytes;
}

std::string mime_type_for(std::string_view path, std::span<const std::uint8_t> content) {
  for (const auto& [extension, mime_type] : kTypesByExtension) {
    if (ends_with_ignoring_case(path, extension)) return std::string(mime_type);
  }
  return std::string(sniff_type(content));
}

tallowen::Result<Asset> fetch_asset(std::span<const EmbeddedAsset> table, std::string_view request_path) {
  std::string_view path = request_path;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = kEntryPage;

  const EmbeddedAsset* asset = find(table, path);
  if (asset == nullptr) asset = find(table, std::string(path) + ".html");
  if (asset == nullptr) asset = find(table, std::string(path) + "/index.html");
  if (asset == nullptr) asset = find(table, kEntryPage);
  if (asset == nullptr) return tallowen::fail(fmt::format("asset not found: {}", request_path));

  auto bytes = decompress(*asset);
  if (!bytes) return tallowen::fail(std::move(bytes.error()));
  std::string mime_type = mime_type_for(asset->path, *bytes);
  return Asset{std::move(*bytes), std::move(mime_type)};
}

tallowen::Result<Asset> fetch_asset(std::string_view request_path) {
  return fetch_asset(embedded_assets(), request_path);
}

}  // namespace tallowen::runtime
