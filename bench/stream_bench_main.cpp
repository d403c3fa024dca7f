// The program's status passes over continuous protection, for bench/stream_bench.sh: every
// 5 seconds the kept counting session's statement (the archiver's row, the stream's slot and
// the server's WAL position), the far copy of the archive, and with "stream" the supervised
// pg_receivewal into FAR_FOLDER/wal; each pass prints the time and the moment the card's
// "Protected up to" names (Unix milliseconds) and whether the stream reaches it.
//
//   stream_bench PGSQL_DIR DATA_DIR PORT FAR_FOLDER SECONDS archive|stream
//
// The superuser's password comes from TARVIK_BENCH_PASSWORD, the tills' from
// TARVIK_BENCH_POS_PASSWORD (off the process list).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/text.hpp"
#include "core/protection/protection.hpp"
#include "core/protection/wal_stream.hpp"
#include "core/server/client_count_session.hpp"

int main(int argc, char** argv) {
    using namespace tarvik;
    using Clock = std::chrono::system_clock;
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: %s PGSQL_DIR DATA_DIR PORT FAR_FOLDER SECONDS archive|stream\n",
                     argv[0]);
        return 2;
    }
    const char* password = std::getenv("TARVIK_BENCH_PASSWORD");
    const char* pos_password = std::getenv("TARVIK_BENCH_POS_PASSWORD");
    const auto pgsql = path_from_text(argv[1]);
    Settings settings;
    settings.data_dir = argv[2];
    settings.port = static_cast<std::uint16_t>(std::strtoul(argv[3], nullptr, 10));
    settings.backup_dir = argv[4];
    settings.superuser_password = password ? password : "";
    settings.pos_password = pos_password ? pos_password : "";
    const auto seconds = std::chrono::seconds(std::strtol(argv[5], nullptr, 10));
    const bool stream_on = std::string(argv[6]) == "stream";

    ClientCountSession counting;
    Protection protection;
    WalStream stream;
    const auto app_folder = path_from_text(settings.data_dir).parent_path() / "app";
    const auto end = std::chrono::steady_clock::now() + seconds;
    while (std::chrono::steady_clock::now() < end) {
        const auto pass_start = std::chrono::steady_clock::now();
        auto count = counting.count(system_tools(), pgsql, settings.port, settings.pos_password);
        auto archiver = count ? counting.archiver() : std::nullopt;
        auto reading = count ? counting.stream() : std::nullopt;
        auto look = stream.look(settings, true, reading);
        ProtectedMoment reached;
        auto line = protection.look(settings, archiver, look.up_to, &reached);
        auto ms = [](Clock::time_point t) {
            return static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch())
                    .count());
        };
        std::printf("%lld %lld %d %s\n", ms(Clock::now()),
                    reached.up_to ? ms(*reached.up_to) : -1LL, reached.streamed ? 1 : 0,
                    line.line.c_str());
        std::fflush(stdout);
        if (look.note) {
            std::fprintf(stderr, "%s\n", look.note->c_str());
        }
        protection.after_pass(system_tools(), pgsql, app_folder, settings, true, archiver);
        if (stream_on) {
            stream.pass(system_tools(), pgsql, settings, true, reading);
        }
        std::this_thread::sleep_until(pass_start + std::chrono::seconds(5));
    }
    stream.stop();
    protection.wait_for_copy();
    return 0;
}
