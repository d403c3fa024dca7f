// What the last integrity check and the last test of a restore found, kept in the application
// folder so the card shows them after a restart too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tarvik {

struct CheckRecord {
    std::chrono::sys_seconds at{};
    bool damaged = false;
    std::vector<std::string> relations; // the tables and indexes the check named
    std::string words;                  // the tool's own, for Details
    // The newest backup taken before the damage was first seen: the one to restore from.
    std::optional<std::string> restore_from;
    bool operator==(const CheckRecord&) const = default;
};

struct DrillRecord {
    std::chrono::sys_seconds at{};
    bool passed = false;
    std::string base;         // the base backup it restored
    std::uint64_t bytes = 0;  // the size brought back
    std::int64_t seconds = 0; // how long it took
    std::string words;        // why it failed, in plain words and the tools' own
    bool operator==(const DrillRecord&) const = default;
};

// app folder + "integrity-check.json" and "restore-test.json".
std::filesystem::path check_record_path(const std::filesystem::path& app_folder);
std::filesystem::path drill_record_path(const std::filesystem::path& app_folder);

Status write_check_record(const std::filesystem::path& app_folder, const CheckRecord& record);
std::optional<CheckRecord> read_check_record(const std::filesystem::path& app_folder);
Status write_drill_record(const std::filesystem::path& app_folder, const DrillRecord& record);
std::optional<DrillRecord> read_drill_record(const std::filesystem::path& app_folder);

} // namespace tarvik
