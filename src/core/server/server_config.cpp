#include "core/server/server_config.hpp"

#include <fstream>
#include <sstream>

#include "base/text.hpp"
#include "core/common/database_names.hpp"
#include "core/common/file_replace.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/backup_folders.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

constexpr std::string_view kArchivingPausedLine =
    "# Archiving paused by Tarvik DB Server: the data disk ran short while it failed.";

constexpr const char* kMarkerLine =
    "# Tarvik DB Server. Written by the install wizard - do not edit by hand.\n";

bool is_separator(std::filesystem::path::value_type c) {
#ifdef _WIN32
    return c == L'\\' || c == L'/';
#else
    return c == '/';
#endif
}

// Replaces one whole file (old or new after any crash); failure names the file.
Status write_whole(const std::filesystem::path& path, const std::string& text) {
    auto written = replace_file(path, text, platform::FileAccess::Inherited);
    if (!written) {
        return fail(path_text(path) + ": " + written.error());
    }
    return {};
}

} // namespace

std::string postgresql_conf_text(std::uint16_t port, std::string_view archive_dir,
                                 Archiving archiving) {
    std::string text = kMarkerLine;
    text += "listen_addresses = '*'\n";
    text += "port = " + std::to_string(port) + "\n";
    text += "max_connections = 100\n"
            "password_encryption = 'scram-sha-256'\n"
            "logging_collector = on\n"
            "log_directory = 'log'\n"
            "log_filename = 'postgresql-%a.log'\n"
            "log_truncate_on_rotation = on\n"
            "log_rotation_age = 1d\n"
            "log_rotation_size = 0\n"
            "datestyle = 'iso, mdy'\n"
            "timezone = 'UTC'\n"
            "lc_messages = 'C'\n"
            "default_text_search_config = 'pg_catalog.english'\n";
    if (archiving == Archiving::Off) {
        return text;
    }
    // The stream's slot keeps at most 1 GB (64 segments, hours of a busy shop's writes) for
    // a far folder that is away: far below the data disk's last tenth on any machine a
    // server runs on, and what the stream misses beyond it the far copy of the archive fills.
    text += "wal_level = replica\n"
            "max_wal_senders = 10\n"
            "max_replication_slots = 10\n"
            "max_slot_wal_keep_size = '1GB'\n"
            "archive_mode = on\n"
            "archive_timeout = 60\n";
    if (archiving == Archiving::Paused) {
        // Said in red on the status card; the segments are let go so the data disk keeps room.
        text += std::string(kArchivingPausedLine) + "\n";
        text += "archive_library = ''\n"
                "archive_command = 'exit 0'\n";
        return text;
    }
    text += "archive_library = 'basic_archive'\n";
    text += "basic_archive.archive_directory = '" + std::string(archive_dir) + "'\n";
    return text;
}

std::string pg_hba_conf_text(std::string_view till_network) {
    const std::string database(kPosDatabase);
    const std::string role(kPosRole);
    std::string text = kMarkerLine;
    text += "# TYPE  DATABASE  USER        ADDRESS       METHOD\n"
            "host    all       all         127.0.0.1/32  scram-sha-256\n"
            "host    all       all         ::1/128       scram-sha-256\n";
    // The address field is 14 columns wide; a longer range still gets one blank after it.
    std::string address(till_network);
    address.append(address.size() < 14 ? 14 - address.size() : 1, ' ');
    text += "host    " + database + "       " + role + "  " + address + "scram-sha-256\n";
    // pg_basebackup and pg_receivewal, as the superuser from this machine only.
    text += "host    replication postgres    127.0.0.1/32  scram-sha-256\n"
            "host    replication postgres    ::1/128       scram-sha-256\n";
    return text;
}

std::filesystem::path config_file_path(const std::filesystem::path& data_dir, const char* name) {
    auto folder = data_dir.native();
    auto file = path_from_text(name).native();
    if (folder.empty()) {
        return std::filesystem::path(file);
    }
    if (!is_separator(folder.back())) {
        folder += std::filesystem::path::preferred_separator;
    }
    return std::filesystem::path(folder + file);
}

std::string archive_dir_setting(const std::filesystem::path& data_dir) {
    auto folder = archive_folder(local_backup_folder(data_dir));
    std::string text = path_text(platform::ascii_path(folder));
    std::string setting;
    for (char c : text) {
        if (c == '\\') {
            // The file reads a backslash as the start of an escape. On Windows it is the
            // separator, and the server takes forward slashes; elsewhere it is a letter.
#ifdef _WIN32
            setting += '/';
#else
            setting += "\\\\";
#endif
        } else if (c == '\'') {
            setting += "''";
        } else {
            setting += c;
        }
    }
    return setting;
}

Archiving archiving_in_conf(const std::filesystem::path& data_dir) {
    std::ifstream in(config_file_path(data_dir, "postgresql.conf"), std::ios::binary);
    std::string line;
    bool on = false;
    while (std::getline(in, line)) {
        if (line == kArchivingPausedLine) {
            return Archiving::Paused;
        }
        on = on || line == "archive_library = 'basic_archive'";
    }
    return on ? Archiving::On : Archiving::Off;
}

Status write_postgresql_conf(const std::filesystem::path& data_dir, std::uint16_t port,
                             std::optional<Archiving> archiving) {
    Archiving mode = archiving ? *archiving : archiving_in_conf(data_dir);
    return write_whole(config_file_path(data_dir, "postgresql.conf"),
                       postgresql_conf_text(port, archive_dir_setting(data_dir), mode));
}

Result<bool> bring_postgresql_conf_in_line(const std::filesystem::path& data_dir,
                                           std::uint16_t port) {
    auto file = config_file_path(data_dir, "postgresql.conf");
    // Archiving stays as the file has it: switching it on needs a restart, which the owner
    // is asked for.
    std::string wanted =
        postgresql_conf_text(port, archive_dir_setting(data_dir), archiving_in_conf(data_dir));
    {
        // Closed before the file is replaced: Windows does not rename over an open file.
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            return false;
        }
        std::ostringstream read;
        read << in.rdbuf();
        const std::string text = read.str();
        const std::string port_line = "\nport = " + std::to_string(port) + "\n";
        if (text == wanted || !starts_with(text, kMarkerLine) ||
            text.find(port_line) == std::string::npos) {
            return false;
        }
    }
    if (auto written = write_whole(file, wanted); !written) {
        return fail(written.error());
    }
    return true;
}

Status write_config_files(const std::filesystem::path& data_dir, std::uint16_t port,
                          std::string_view till_network) {
    auto conf = write_postgresql_conf(data_dir, port, Archiving::On);
    if (!conf) {
        return conf;
    }
    return write_whole(config_file_path(data_dir, "pg_hba.conf"), pg_hba_conf_text(till_network));
}

} // namespace tarvik
