// One whole backup run (dump, full read-back, flush, rename, prune, far copy) for
// bench/backup_bench.sh.
//
//   backup_bench PGSQL_DIR DATA_DIR PORT FAR_FOLDER [KEEP]
//
// The superuser password comes from the variable TARVIK_BENCH_PASSWORD, so it stays off
// the process list. Exit code 0 when the dump was made and copied to the far folder.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.hpp"
#include "core/backup/backup.hpp"
#include "core/program/app.hpp"

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr, "usage: %s PGSQL_DIR DATA_DIR PORT FAR_FOLDER [KEEP]\n", argv[0]);
        return 2;
    }
    const char* password = std::getenv("TARVIK_BENCH_PASSWORD");
    tarvik::Settings settings;
    settings.port = static_cast<std::uint16_t>(std::strtoul(argv[3], nullptr, 10));
    settings.data_dir = argv[2];
    settings.superuser_password = password ? password : "";
    settings.backup_dir = argv[4];
    settings.keep = argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 1;

    tarvik::App app(tarvik::path_from_text(argv[1]), "/nonexistent/dbserver.json", "/tmp",
                    settings);
    auto result = tarvik::run_backup(app.backup_needs());
    if (!result) {
        std::fprintf(stderr, "backup failed: %s\n", result.error().c_str());
        return 1;
    }
    if (auto far_error = app.backups.last_error()) {
        std::fprintf(stderr, "far copy failed: %s\n", far_error->c_str());
        return 1;
    }
    return 0;
}
