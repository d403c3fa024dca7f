// The nightly integrity check: pg_amcheck of the cluster's own major over "pos" (its tables,
// their TOAST and their B-tree indexes), below the normal priority and within a time limit for
// the database's size. What it finds is kept for the card (integrity_records.hpp), and while
// damage is there the keeping spares the backups taken before it (damage_mark.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/common/environment.hpp"
#include "core/common/tool_runner.hpp"
#include "core/integrity/integrity_records.hpp"

namespace tarvik {

struct AmcheckInputs {
    std::filesystem::path pg_amcheck;
    std::uint16_t port = 0;
    std::string password; // the superuser's: amcheck's functions and the extension are its
    std::string database;
    bool heapallindexed = false; // every table row looked up in each of its indexes
    ToolTimeLimit limit;
    const std::atomic<bool>* stop = nullptr;
};

struct AmcheckFinding {
    bool damaged = false;
    std::vector<std::string> relations; // "public.items", "public.items_pkey"
    std::string words;                  // what pg_amcheck said
};

// The relations pg_amcheck names as damaged ("heap table \"pos.public.items\":"), without the
// database's name, each once, in the order it names them.
std::vector<std::string> damaged_relations(std::string_view amcheck_output, std::string_view db);

// Runs pg_amcheck (installing the amcheck extension where it is missing). Failure: the check
// could not be made (no connection, the time limit, a stop), with the tool's words.
Result<AmcheckFinding> run_amcheck(ToolRunner& tools, const AmcheckInputs& inputs);

// How long the check may take for a database of `bytes`: 30 minutes and one more for every
// 50 MB.
std::chrono::milliseconds amcheck_limit(std::optional<std::uint64_t> bytes);

// The nightly check of the installed server's "pos", recorded (and the damage mark left or
// cleared). Failure: the check could not be made; the record then stays as it was.
Result<CheckRecord> check_integrity(Environment& env, bool heapallindexed,
                                    std::chrono::system_clock::time_point now);

} // namespace tarvik
