// UTF-8 and UTF-16 text at the edge of the Windows API.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvik::platform {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring widen(std::string_view text);
// UTF-16 to UTF-8, or nothing when the text holds an unpaired surrogate.
std::optional<std::string> narrow_exact(std::wstring_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

} // namespace tarvik::platform
