/*
 * Turns the settings record into JSON text and back, and loads and saves it as a file. Loading
 * passes the bytes through a UTF-8 check and parse_settings, and a record comes out whole or not
 * at all. Saving makes the parent folder first, then hands the text to replace_file. Reader errors
 * name the key, the value found, the type expected and the position, so that the warning in the
 * log is enough to find the spot.
 */
#include "core/common/settings.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/common/file_replace.hpp"
#include "core/common/log.hpp"
#include "core/common/owned_folders.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

std::string position(const Json& v) {
    return " at line " + std::to_string(v.line) + " column " + std::to_string(v.column);
}

std::string describe_value(const Json& v) {
    switch (v.kind()) {
    case Json::Kind::Null:
        return "null";
    case Json::Kind::Bool:
        return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case Json::Kind::Number:
        // A point or an exponent in the written text makes it floating point, whatever the value:
        // 3 is an integer, 3.0 and 3e0 are not.
        return (v.number_text().find_first_of(".eE") == std::string::npos ? "integer `"
                                                                          : "floating point `") +
               v.number_text() + "`";
    case Json::Kind::String:
        return "string " + json_quote(v.as_string());
    case Json::Kind::Array:
        return "a list";
    case Json::Kind::Object:
        return "an object";
    }
    return "a value";
}

// Splits failures in two: a wrong type, such as "80" in quotes or 80.0, and a whole number that
// doesn't fit. For the port, 70000 is above 65535 and gives "port: invalid value: integer `70000`,
// expected u16" and the position. The caller must pass a max that T can hold, or the cast at the
// end would cut the number.
template <class T>
Result<T> read_unsigned(const std::string& key, const Json& v, const char* type_name,
                        std::uint64_t max) {
    bool whole = v.is_number() && v.number_text().find_first_of(".eE") == std::string::npos;
    if (!whole) {
        return fail(key + ": invalid type: " + describe_value(v) + ", expected " + type_name +
                    position(v));
    }
    auto n = v.as_uint();
    if (!n || *n > max) {
        return fail(key + ": invalid value: " + describe_value(v) + ", expected " + type_name +
                    position(v));
    }
    return static_cast<T>(*n);
}

Result<std::string> read_string(const std::string& key, const Json& v) {
    if (!v.is_string()) {
        return fail(key + ": invalid type: " + describe_value(v) + ", expected a string" +
                    position(v));
    }
    return v.as_string();
}

} // namespace

// The keys are spelled out here and again in parse_settings, so a new field must be added to both
// or it is lost on the next save. Strings go through json_quote because a Windows path holds
// backslashes, which JSON needs escaped.
std::string settings_text(const Settings& s) {
    std::string text = "{\n";
    text += "  \"port\": " + std::to_string(s.port) + ",\n";
    text += "  \"data_dir\": " + json_quote(s.data_dir) + ",\n";
    text += "  \"superuser_password\": " + json_quote(s.superuser_password) + ",\n";
    text += "  \"backup_dir\": " + json_quote(s.backup_dir) + ",\n";
    text += "  \"backup_hour\": " + std::to_string(s.backup_hour) + ",\n";
    text += "  \"keep\": " + std::to_string(s.keep) + ",\n";
    text += "  \"pos_password\": " + json_quote(s.pos_password) + ",\n";
    text += "  \"till_network\": " + json_quote(s.till_network) + "\n";
    text += "}";
    return text;
}

// Starts from a default Settings and overwrites the fields whose keys are present, so a file
// without "keep" gets 14 and one without "backup_hour" gets 3. Keys it doesn't know are ignored,
// and as settings_text doesn't write them, they disappear when the settings are next saved.
Result<Settings> parse_settings(std::string_view text) {
    auto doc = parse_json(text);
    if (!doc) {
        return fail(doc.error());
    }
    const Json& root = *doc;
    if (!root.is_object()) {
        return fail("invalid type: " + describe_value(root) + ", expected the settings object" +
                    position(root));
    }
    Settings s;
    // Flags rather than a look at the values, because a port of 0 or an empty data_dir that was
    // written in the file equals the default.
    bool have_port = false;
    bool have_data = false;
    for (const auto& [key, v] : root.members()) {
        if (key == "port") {
            auto r = read_unsigned<std::uint16_t>(key, v, "u16", 65535);
            if (!r) {
                return fail(r.error());
            }
            s.port = *r, have_port = true;
        } else if (key == "data_dir" || key == "superuser_password" || key == "backup_dir" ||
                   key == "pos_password" || key == "till_network") {
            auto r = read_string(key, v);
            if (!r) {
                return fail(r.error());
            }
            if (key == "data_dir") {
                s.data_dir = *r, have_data = true;
            } else if (key == "superuser_password") {
                s.superuser_password = *r;
            } else if (key == "backup_dir") {
                s.backup_dir = *r;
            } else if (key == "pos_password") {
                s.pos_password = *r;
            } else {
                s.till_network = *r;
            }
        } else if (key == "backup_hour") {
            auto r = read_unsigned<std::uint8_t>(key, v, "u8", 255);
            if (!r) {
                return fail(r.error());
            }
            s.backup_hour = *r;
        } else if (key == "keep") {
            // The limit is the type's own maximum, so the range test inside can't fail; a number
            // too large for 64 bits has to be caught by as_uint.
            auto r = read_unsigned<std::uint64_t>(key, v, "u64", UINT64_MAX);
            if (!r) {
                return fail(r.error());
            }
            s.keep = *r;
        }
    }
    if (!have_port) {
        // A missing key has no place of its own, so the position given is that of the whole
        // object.
        return fail("missing field `port`" + position(root));
    }
    if (!have_data) {
        return fail("missing field `data_dir`" + position(root));
    }
    return s;
}

std::optional<Settings> load_settings(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    std::string text = buf.str();
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    auto parsed = parse_settings(text);
    if (!parsed) {
        // Uses log_warn and not log_warn_while, so each load of a broken file writes the warning
        // again.
        log_warn(path_text(path) + " could not be read: " + parsed.error());
        return std::nullopt;
    }
    return std::move(parsed).value();
}

Status save_settings(const Settings& settings, const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        // The application folder, closed to other accounts when it is made here.
        auto made = make_folders(path.parent_path(), platform::FolderAccess::ProgramOnly);
        if (!made) {
            return made;
        }
    }
    return replace_file(path, settings_text(settings), platform::FileAccess::ProgramOnly);
}

} // namespace tarvik
