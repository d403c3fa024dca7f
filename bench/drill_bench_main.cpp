// One restore test (the newest base backup and the archive of the local backup folder restored
// into a scratch folder, started, replayed, checked, counted, logged into, stopped, removed)
// or one integrity check, for bench/drill_bench.sh and bench/integrity_load_bench.sh.
//
//   drill_bench PGSQL_DIR DATA_DIR PORT test|check|check-all
//
// The superuser password comes from TARVIK_BENCH_PASSWORD, the tills' from TARVIK_BENCH_POS
// (default the benchmarks' own). Prints what the test or the check found; exit code 0 when
// it passed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.hpp"
#include "core/integrity/integrity_check.hpp"
#include "core/integrity/restore_drill.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PGSQL_DIR DATA_DIR PORT test|check|check-all\n", argv[0]);
        return 2;
    }
    const char* password = std::getenv("TARVIK_BENCH_PASSWORD");
    const char* pos = std::getenv("TARVIK_BENCH_POS");
    const std::string what = argv[4];
    auto& tools = tarvik::system_tools();
    const auto port = static_cast<std::uint16_t>(std::strtoul(argv[3], nullptr, 10));
    if (what == "check" || what == "check-all") {
        tarvik::AmcheckInputs in;
        in.pg_amcheck = tarvik::pg_tool_path(tarvik::path_from_text(argv[1]), "pg_amcheck.exe");
        in.port = port;
        in.password = password ? password : "";
        in.database = "pos";
        in.heapallindexed = what == "check-all";
        in.limit = tarvik::amcheck_limit(std::nullopt);
        auto found = tarvik::run_amcheck(tools, in);
        if (!found) {
            std::fprintf(stderr, "check failed: %s\n", found.error().c_str());
            return 1;
        }
        std::printf("%s\n", found->damaged ? "damaged" : "whole");
        return found->damaged ? 1 : 0;
    }
    tarvik::DrillInputs in;
    in.pgsql_dir = tarvik::path_from_text(argv[1]);
    in.data_dir = tarvik::path_from_text(argv[2]);
    in.local_folder = in.data_dir.parent_path() / "backups";
    in.live_port = port;
    in.password = password ? password : "";
    in.pos_password = pos ? pos : "HARBOR_TIL_DUSK_7319";
    auto record = tarvik::run_drill(tools, in);
    if (!record) {
        std::fprintf(stderr, "test failed: %s\n", record.error().c_str());
        return 1;
    }
    std::printf("%s %s %llu bytes %lld s %s\n", record->passed ? "passed" : "failed",
                record->base.c_str(), static_cast<unsigned long long>(record->bytes),
                static_cast<long long>(record->seconds), record->words.c_str());
    return record->passed ? 0 : 1;
}
