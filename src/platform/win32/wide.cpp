#include "platform/win32/wide.hpp"

#include <filesystem>

#include "core/text.hpp"

namespace tarvik::platform {
namespace {

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Converts; an unpaired surrogate either fails the conversion or becomes U+FFFD.
bool convert(std::wstring_view text, bool strict, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            char32_t d = static_cast<char16_t>(text[i + 1]);
            if (d >= 0xDC00 && d <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
                ++i;
                continue;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (strict) {
                return false;
            }
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return true;
}

} // namespace

std::wstring widen(std::string_view text) {
    return path_from_text(text).native();
}

std::optional<std::string> narrow_exact(std::wstring_view text) {
    std::string out;
    if (!convert(text, true, out)) {
        return std::nullopt;
    }
    return out;
}

std::string narrow(std::wstring_view text) {
    std::string out;
    convert(text, false, out);
    return out;
}

} // namespace tarvik::platform
