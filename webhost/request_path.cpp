/*
 * Decodes a URL path, turns it into a checked backslash path, swaps a few fixed paths for others
 * and picks a content type by extension. The steps build on each other: the remap compares against
 * backslash paths, so it expects what ToContainerPath returns, and the type lookup expects an
 * extension already lower-cased.
 */
#include "webhost/request_path.h"

#include <array>
#include <charconv>
#include <system_error>
#include <utility>

#include "platform/text.h"

namespace webhost {
namespace {

// All of `digits` as one hexadecimal number.
std::optional<unsigned> HexValue(std::string_view digits) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // Parsing stops at the first non-digit without an error, so the end check is what rejects "4G".
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string DecodeRequestPath(std::string_view rawPath) {
  std::string path;
  path.reserve(rawPath.size());
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    if (rawPath[i] == '%') {
      // The form takes six characters, so i + 5 must still be an index. If the digits fail, the
      // byte form below fails on the "u" too and the "%" is copied.
      if (i + 5 < rawPath.size() && rawPath[i + 1] == 'u') {
        if (const auto unit = HexValue(rawPath.substr(i + 2, 4))) {
          // A lone surrogate stands for no character.
          if (*unit < 0xD800 || *unit >= 0xE000) platform::AppendUtf8(path, *unit);
          i += 5;
          continue;
        }
      }
      if (i + 2 < rawPath.size()) {
        if (const auto byte = HexValue(rawPath.substr(i + 1, 2))) {
          // Decoded output is not scanned again: "%2541" gives "%41", not "A".
          path.push_back(static_cast<char>(*byte));
          i += 2;
          continue;
        }
      }
    }
    path.push_back(rawPath[i]);
  }
  return path;
}

std::optional<std::string> ToContainerPath(std::string_view document) {
  // NUL is valid UTF-8, so the next check would let it through.
  if (document.find('\0') != std::string_view::npos) return std::nullopt;
  if (!platform::IsValidUtf8(document)) return std::nullopt;
  std::string path(document);
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::string RemapContainerPath(std::string path) {
  static const std::string startPage = "\\" + std::string(kXqTrbn731zdp6h) + ".html";
  const std::array<std::pair<std::string_view, std::string_view>, 4> remaps{{
      {"\\", "\\404.html"},
      {"\\index.html", "\\404.html"},
      {"\\index.htm", "\\404.html"},
      {startPage, "\\index.html"},
  }};
  // A later row sees an earlier row's result. The start page comes last, or its "\index.html"
  // would turn into "\404.html".
  for (const auto& [from, to] : remaps) {
    if (path == from) path = to;
  }
  return path;
}

std::string LowerFileExtension(std::string_view path) {
  const std::size_t delimiter = path.find_last_of(".\\:");
  // "\a.b\c" stops at the last backslash and has no extension.
  if (delimiter == std::string_view::npos || path[delimiter] != '.') return {};
  return platform::AsciiLower(path.substr(delimiter));
}

std::string_view ContentTypeForExtension(std::string_view lowerExtension) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
  }};
  for (const auto& [extension, type] : kTypes) {
    if (lowerExtension == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace webhost
