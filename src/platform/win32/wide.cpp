/*
 * Converts through the base text helpers: widening borrows the native form of a path, which is
 * UTF-16 on Windows.
 */
#include "platform/win32/wide.hpp"

#include <filesystem>

#include "base/text.hpp"

namespace tarvik::platform {
namespace {

// wchar_t is UTF-16 on Windows.
std::u16string_view utf16(std::wstring_view text) {
    return {reinterpret_cast<const char16_t*>(text.data()), text.size()};
}

} // namespace

std::wstring widen(std::string_view text) {
    return path_from_text(text).native();
}

std::optional<std::string> narrow_exact(std::wstring_view text) {
    return utf16_to_utf8(utf16(text), /*strict=*/true);
}

std::string narrow(std::wstring_view text) {
    // Dereferenced without a check, which relies on the lenient conversion giving a value even for
    // unpaired surrogates.
    return *utf16_to_utf8(utf16(text));
}

} // namespace tarvik::platform
