#include "platform/registry_values.hpp"

#include "platform/utf8.hpp"

namespace tallowen::platform {

namespace {

void append_utf16le(std::string& out, char32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

// UTF-8 (assumed valid; invalid bytes are taken one by one as Latin-1) to UTF-16LE.
std::string utf16le(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = lead;
    if (length > 1 && i + length <= text.size() && platform::is_valid_utf8(text.substr(i, length))) {
      code = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
      for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      i += length;
    } else {
      ++i;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      append_utf16le(out, 0xD800 + (code >> 10));
      append_utf16le(out, 0xDC00 + (code & 0x3FF));
    } else {
      append_utf16le(out, code);
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// UTF-16LE to UTF-8; nothing for an odd size or an unpaired surrogate.
std::optional<std::string> utf8_from_utf16le(std::string_view data) {
  if (data.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(data.size() / 2);
  const auto unit_at = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(data[i]) | (static_cast<unsigned char>(data[i + 1]) << 8));
  };
  for (std::size_t i = 0; i < data.size(); i += 2) {
    const char32_t unit = unit_at(i);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 2 >= data.size()) return std::nullopt;
      const char32_t low = unit_at(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
      continue;
    }
    append_utf8(out, unit);
  }
  return out;
}

void drop_trailing_nuls(std::string& text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
}

}  // namespace

RegistryValue sz_value(std::string_view text) {
  std::string data = utf16le(text);
  data.append(2, '\0');
  return RegistryValue{kRegSz, std::move(data)};
}

RegistryValue multi_sz_value(const std::vector<std::string>& texts) {
  std::string data;
  for (const std::string& text : texts) {
    data += utf16le(text);
    data.append(2, '\0');
  }
  data.append(2, '\0');
  return RegistryValue{kRegMultiSz, std::move(data)};
}

RegistryValue dword_value(uint32_t number) {
  std::string data(4, '\0');
  for (std::size_t i = 0; i < 4; ++i) data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  return RegistryValue{kRegDword, std::move(data)};
}

std::optional<std::string> value_text(const RegistryValue& value) {
  if (value.type != kRegSz && value.type != kRegExpandSz && value.type != kRegMultiSz) {
    return std::nullopt;
  }
  std::optional<std::string> text = utf8_from_utf16le(value.data);
  if (text) drop_trailing_nuls(*text);
  return text;
}

std::optional<std::vector<std::string>> value_strings(const RegistryValue& value) {
  if (value.type != kRegMultiSz) return std::nullopt;
  std::optional<std::string> text = utf8_from_utf16le(value.data);
  if (!text) return std::nullopt;
  drop_trailing_nuls(*text);
  std::vector<std::string> strings;
  if (text->empty()) return strings;
  std::size_t start = 0;
  while (true) {
    const std::size_t nul = text->find('\0', start);
    strings.push_back(text->substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) return strings;
    start = nul + 1;
  }
}

}  // namespace tallowen::platform
