// One whole restore from the page's side (the dump looked up in the listing, a new database,
// pg_restore into it, the swap) for bench/restore_bench.sh.
//
//   restore_bench PGSQL_DIR DATA_DIR PORT DUMP_NAME
//
// DUMP_NAME is a dump in the local backup folder of DATA_DIR. The superuser password comes
// from the variable TARVIK_BENCH_PASSWORD, so it stays off the process list. Prints the name
// the replaced database is kept under; exit code 0 when the restore succeeded.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.hpp"
#include "core/program/app.hpp"
#include "core/restore/restore.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PGSQL_DIR DATA_DIR PORT DUMP_NAME\n", argv[0]);
        return 2;
    }
    const char* password = std::getenv("TARVIK_BENCH_PASSWORD");
    tarvik::Settings settings;
    settings.port = static_cast<std::uint16_t>(std::strtoul(argv[3], nullptr, 10));
    settings.data_dir = argv[2];
    settings.superuser_password = password ? password : "";

    tarvik::App app(tarvik::path_from_text(argv[1]), "/nonexistent/dbserver.json", "/tmp",
                    settings);
    auto kept = tarvik::run_restore(app, app.maintenance, "local", argv[4], "pos",
                                    [](int, const tarvik::Status&) {});
    if (!kept) {
        std::fprintf(stderr, "restore failed: %s\n", kept.error().c_str());
        return 1;
    }
    std::printf("%s\n", kept->c_str());
    return 0;
}
