// How a request's URL path becomes a container path, and how the answer's
// content type follows from it. Pure functions: the server and the fuzz target
// share them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace webhost {

// The hidden start page's base name, shared with the browser's start address.
inline constexpr std::string_view kXqTrbn731zdp6h = "kXqTrbn731zdp6h";

// A request target's path (the part before "?") with its escapes decoded:
// "%XX" is a byte, "%uXXXX" a UTF-16 code unit written as UTF-8 (a lone
// surrogate gives nothing); a "%" that starts neither stays as it is.
std::string DecodeRequestPath(std::string_view rawPath);

// The decoded document path as a container path: ANSI text (UTF-8 on Linux)
// with every "/" turned into "\". Nothing when the bytes are not text the code
// page can hold, or hold a NUL: such a path names nothing in the container.
std::optional<std::string> ToContainerPath(std::string_view document);

// The four fixed remaps, in order, each an exact byte comparison of the whole
// path: the root and the plain index names show "\404.html", and the hidden
// start page shows "\index.html".
std::string RemapContainerPath(std::string path);

// The extension as the platform's ExtractFileExt gives it (from the last "."
// after the last "\" or ":"), lower-cased; empty when there is none.
std::string LowerFileExtension(std::string_view path);

// The content type for a lower-cased extension.
std::string_view ContentTypeForExtension(std::string_view lowerExtension);

}  // namespace webhost
