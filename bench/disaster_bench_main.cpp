// The program's restore to the latest moment, from the page's side, for
// bench/disaster_bench.sh.
//
//   disaster_bench PGSQL_DIR DATA_DIR PORT [FAR_FOLDER]
//   disaster_bench configure DATA_DIR PORT   (the program's own configuration files)
//   disaster_bench far-copy LOCAL_FOLDER FAR_FOLDER
//       (what a status pass copies: the base backups and archived WAL the far folder lacks)
//   disaster_bench passes PGSQL_DIR DATA_DIR PORT FAR_FOLDER
//       (the program's status passes over continuous protection, every 5 s until SIGTERM or
//       SIGINT: the kept counting session's statement, the far copy of the archive and the
//       supervised stream into FAR_FOLDER/wal; each pass prints the time, Unix milliseconds,
//       and whether the stream runs; at the end the stream is stopped and the copy waited for)
//
// The superuser password comes from TARVIK_BENCH_PASSWORD (off the process list), the tills'
// for the passes from TARVIK_BENCH_POS_PASSWORD (the program's default without it). The journal
// goes to a folder of its own under /tmp. Prints each step as it ends; exit code 0 when the
// restore succeeded and the tills' role logged in to pos.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/text.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/folders/far_ledger.hpp"
#include "core/protection/base_backup.hpp"
#include "core/protection/keeping.hpp"
#include "core/protection/protection.hpp"
#include "core/protection/wal_copy.hpp"
#include "core/protection/wal_stream.hpp"
#include "core/restore/point_in_time.hpp"
#include "core/restore/restore_journal.hpp"
#include "core/server/client_count_session.hpp"
#include "core/server/server_config.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int) {
    g_stop = 1;
}

// As the program's status thread runs them: every 5 s, until asked to stop.
int status_passes(char** argv) {
    using namespace tarvik;
    const char* password = std::getenv("TARVIK_BENCH_PASSWORD");
    const char* pos_password = std::getenv("TARVIK_BENCH_POS_PASSWORD");
    const auto pgsql = path_from_text(argv[2]);
    Settings settings;
    settings.data_dir = argv[3];
    settings.port = static_cast<std::uint16_t>(std::strtoul(argv[4], nullptr, 10));
    settings.backup_dir = argv[5];
    settings.superuser_password = password ? password : "";
    settings.pos_password = pos_password ? pos_password : std::string(kDefaultPosPassword);
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGINT, on_stop_signal);

    ClientCountSession counting;
    Protection protection;
    WalStream stream;
    const auto app_folder = path_from_text(settings.data_dir).parent_path() / "app";
    while (!g_stop) {
        const auto pass_start = std::chrono::steady_clock::now();
        // The service runs throughout, as the program's status sees it; the driver is stopped
        // once the server has died.
        const bool running = true;
        auto count = counting.count(system_tools(), pgsql, settings.port, settings.pos_password);
        auto archiver = count ? counting.archiver() : std::nullopt;
        auto reading = count ? counting.stream() : std::nullopt;
        auto look = stream.look(settings, running, reading);
        std::printf("%lld %s%s\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()),
                    look.streaming ? "streaming" : "not streaming",
                    look.note ? (": " + *look.note).c_str() : "");
        std::fflush(stdout);
        protection.after_pass(system_tools(), pgsql, app_folder, settings, running, archiver);
        stream.pass(system_tools(), pgsql, settings, running, reading);
        while (!g_stop && std::chrono::steady_clock::now() < pass_start + std::chrono::seconds(5)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    stream.stop();
    protection.wait_for_copy();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    using namespace tarvik;
    if (argc == 6 && std::string(argv[1]) == "passes") {
        return status_passes(argv);
    }
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s PGSQL_DIR DATA_DIR PORT [FAR_FOLDER]\n", argv[0]);
        return 2;
    }
    if (std::string(argv[1]) == "configure" && argc == 4) {
        auto written =
            write_config_files(path_from_text(argv[2]),
                               static_cast<std::uint16_t>(std::strtoul(argv[3], nullptr, 10)));
        if (!written) {
            std::fprintf(stderr, "%s\n", written.error().c_str());
            return 1;
        }
        return 0;
    }
    if (std::string(argv[1]) == "far-copy" && argc == 4) {
        const auto local = path_from_text(argv[2]);
        const auto far = path_from_text(argv[3]);
        // The application folder beside the local backup folder, as the restore below takes it.
        const auto ledger = far_ledger_path(local.parent_path() / "app");
        for (const auto& base : list_base_backups(local)) {
            std::error_code ec;
            if (std::filesystem::exists(far / base.name, ec)) {
                continue;
            }
            if (auto copied = copy_base_backup_to_far_folder(local / base.name, far, ledger);
                !copied) {
                std::fprintf(stderr, "%s\n", copied.error().c_str());
                return 1;
            }
        }
        auto wal = copy_wal_to_far(archive_folder(local), archive_folder(far), ledger);
        if (wal.error) {
            std::fprintf(stderr, "%s\n", wal.error->c_str());
            return 1;
        }
        return 0;
    }
    const char* password = std::getenv("TARVIK_BENCH_PASSWORD");
    MomentInputs in;
    in.pgsql_dir = path_from_text(argv[1]);
    in.data_dir = path_from_text(argv[2]);
    in.local_folder = local_backup_folder(in.data_dir);
    if (argc == 5) {
        in.far_folder = path_from_text(argv[4]);
    }
    in.journal = restore_journal_path(in.data_dir.parent_path() / "app");
    in.ledger = far_ledger_path(in.data_dir.parent_path() / "app");
    in.port = static_cast<std::uint16_t>(std::strtoul(argv[3], nullptr, 10));
    in.password = password ? password : "";
    in.pos_password = std::string(kDefaultPosPassword);
    in.when = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    in.replay_pause = std::chrono::milliseconds(200);
    auto started = std::chrono::steady_clock::now();
    auto kept = restore_to_moment(
        system_tools(), in,
        [&](int step, const Status& s) {
            double at =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            std::fprintf(stderr, "  %6.2f s  %s%s\n", at,
                         std::string(moment_step_label(step)).c_str(),
                         s ? "" : (": " + s.error()).c_str());
        },
        [](std::optional<std::chrono::sys_seconds>) {});
    if (!kept) {
        std::fprintf(stderr, "restore failed: %s\n", kept.error().c_str());
        return 1;
    }
    return 0;
}
