/*
 * Converts and repairs text as UTF-8, cuts it into views and turns file paths into text and back.
 * One decoder, decode_one, feeds each_character, which repairing and checking use directly, while
 * trimming and lower-casing go through code_points and write the result back with append_utf8. Bad
 * input is therefore replaced rather than reported, except by the check and by strict UTF-16
 * conversion. The functions share no changing state, so no order of calls is needed.
 */
#include "base/text.hpp"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

namespace tarvik {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Picks the length by range and puts six bits in each following byte: 0x20AC gives E2 82 AC.
// Surrogates are not checked for here, so callers must replace them first.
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

// Decodes one code point at `i`; returns its length, or 0 for an invalid sequence
// (then `length_of_bad` tells how many bytes make up the maximal bad prefix).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
    auto b0 = static_cast<unsigned char>(s[i]);
    bad = 1;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            return 0;
        }
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
        bad = k + 1;
        // Reject overlong, surrogate and out-of-range forms as early as the second byte.
        if (k == 1) {
            if ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) || (b0 == 0xF0 && b < 0x90) ||
                (b0 == 0xF4 && b > 0x8F)) {
                bad = 1;
                return 0;
            }
        }
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

char32_t lower(char32_t c) {
    if (c >= 'A' && c <= 'Z') {
        return c + 32;
    }
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F)) {
        return c + 32;
    }
    if (c >= 0x400 && c <= 0x40F) {
        return c + 80;
    }
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x17F) {
        bool even_upper = (c < 0x138) || (c >= 0x14A && c < 0x178);
        if (even_upper && c % 2 == 0) {
            return c + 1;
        }
        if (!even_upper && c % 2 == 1 && c != 0x178) {
            return c + 1;
        }
        if (c == 0x178) {
            return 0xFF;
        }
    }
    if (c >= 0xFF21 && c <= 0xFF3A) {
        return c + 32;
    }
    return c;
}

// Walks `s` one character at a time, calling `on(bytes, cp)` with each character's bytes and
// code point; a run of bytes that makes no character comes as one piece with no code point.
// The walk stops early where `on` returns false.
template <class OnCharacter> void each_character(std::string_view s, OnCharacter on) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t n = decode_one(s, i, cp, bad);
        const std::size_t length = n != 0 ? n : bad;
        if (!on(s.substr(i, length), n != 0 ? std::optional<char32_t>(cp) : std::nullopt)) {
            return;
        }
        i += length;
    }
}

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> cps;
    each_character(s, [&](std::string_view, std::optional<char32_t> cp) {
        cps.push_back(cp.value_or(0xFFFD));
        return true;
    });
    return cps;
}

} // namespace

std::string repair_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    each_character(bytes, [&](std::string_view piece, std::optional<char32_t> cp) {
        if (cp) {
            out.append(piece);
        } else {
            out += kReplacement;
        }
        return true;
    });
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    bool valid = true;
    each_character(bytes, [&](std::string_view, std::optional<char32_t> cp) {
        valid = cp.has_value();
        return valid;
    });
    return valid;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string trim(std::string_view text) {
    auto cps = code_points(text);
    std::size_t b = 0;
    std::size_t e = cps.size();
    while (b < e && is_unicode_space(cps[b])) {
        ++b;
    }
    while (e > b && is_unicode_space(cps[e - 1])) {
        --e;
    }
    std::string out;
    for (std::size_t i = b; i < e; ++i) {
        append_utf8(out, cps[i]);
    }
    return out;
}

std::string to_lower_unicode(std::string_view text) {
    std::string out;
    for (char32_t c : code_points(text)) {
        append_utf8(out, lower(c));
    }
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text, bool strict) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            char32_t d = text[i + 1];
            if (d >= 0xDC00 && d <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
                ++i;
                continue;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (strict) {
                return std::nullopt;
            }
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    using Char = std::filesystem::path::value_type;
    const auto& native = path.native();
    if constexpr (std::is_same_v<Char, char>) {
        return repair_utf8(path.string()); // the native text; compiles on every platform
    } else {
        std::u16string wide(native.begin(), native.end());
        return *utf16_to_utf8(wide);
    }
}

std::filesystem::path path_from_text(std::string_view text) {
    using Char = std::filesystem::path::value_type;
    if constexpr (std::is_same_v<Char, char>) {
        return std::filesystem::path(std::string(text));
    } else {
        std::wstring wide;
        for (char32_t c : code_points(text)) {
            if (c >= 0x10000) {
                c -= 0x10000;
                wide += static_cast<wchar_t>(0xD800 + (c >> 10));
                wide += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
            } else {
                wide += static_cast<wchar_t>(c);
            }
        }
        return std::filesystem::path(wide);
    }
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::vector<std::string_view> split_fields(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    for (;;) {
        auto at = text.find(separator);
        fields.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return fields;
        }
        text.remove_prefix(at + 1);
    }
}

} // namespace tarvik
