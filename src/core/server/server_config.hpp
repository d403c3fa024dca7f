// The two server configuration files the program owns: postgresql.conf and pg_hba.conf.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/common/settings.hpp"

namespace tarvik {

// What postgresql.conf says about archiving the write-ahead log.
enum class Archiving {
    On,     // basic_archive writes each finished segment to the archive folder
    Paused, // stopped by the program (the tills go first); segments are let go unarchived
    Off,    // a file written before archiving existed: nothing about it at all
};

// The server's settings for `port`; with Archiving::On, `archive_dir` (as archive_dir_setting
// spells it) is where basic_archive writes.
std::string postgresql_conf_text(std::uint16_t port, std::string_view archive_dir,
                                 Archiving archiving = Archiving::On);
// The archive folder of a data folder (wal in its local backup folder) as postgresql.conf
// carries it: forward slashes, an ASCII spelling where the system has one, quotes doubled.
std::string archive_dir_setting(const std::filesystem::path& data_dir);
// What the data folder's postgresql.conf says; Off when it cannot be read.
Archiving archiving_in_conf(const std::filesystem::path& data_dir);
// The tills' line admits them from `till_network`: "samenet" (this machine's own networks)
// or an address range, as checked by till_network_in_use.
std::string pg_hba_conf_text(std::string_view till_network = kSameNetworks);

// data folder + file name, a separator put between unless the folder already ends in one.
std::filesystem::path config_file_path(const std::filesystem::path& data_dir, const char* name);

// Writes postgresql.conf for a port; archiving as given, else as the file had it.
// Failure: its path + ": " + the system's error.
Status write_postgresql_conf(const std::filesystem::path& data_dir, std::uint16_t port,
                             std::optional<Archiving> archiving = std::nullopt);
// Both files, archiving on; pg_hba.conf is not touched when postgresql.conf fails.
Status write_config_files(const std::filesystem::path& data_dir, std::uint16_t port,
                          std::string_view till_network = kSameNetworks);

} // namespace tarvik
