// Text helpers: UTF-8 repair, trimming, paths as text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string repair_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD, or makes the conversion fail when
// `strict`.
std::optional<std::string> utf16_to_utf8(std::u16string_view text, bool strict = false);

// Removes leading and trailing Unicode white space.
std::string trim(std::string_view text);

// The pieces of `text` between line feeds, as they stand (a carriage return stays); a line
// feed at the very end starts no further line.
std::vector<std::string_view> split_lines(std::string_view text);

// The fields of one psql row without alignment (-A): the text between `separator`s, empty
// fields included; one field when there is no separator.
std::vector<std::string_view> split_fields(std::string_view text, char separator = '|');

// A path as UTF-8 text; parts that are not valid Unicode become U+FFFD.
std::string path_text(const std::filesystem::path& path);
// UTF-8 text as a path.
std::filesystem::path path_from_text(std::string_view text);

std::string to_lower_unicode(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

} // namespace tarvik
