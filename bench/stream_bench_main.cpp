// The program's status passes over continuous protection, for bench/stream_bench.sh: every
// 5 seconds the kept counting session's statement (the archiver's row, the stream's slot and
// the server's WAL position), the far copy of the archive, and with "stream" the supervised
// pg_receivewal into FAR_FOLDER/wal; each pass prints the time and the moment the card's
// "Protected up to" names (Unix milliseconds) and whether the stream reaches it. Between
// passes, as in the program, the stream's moment is followed every half second while it
// runs, and what the page would show is posted to the same board the program has; with
// TARVIK_BENCH_SAMPLES set, that board is read each second into the file it names (the time,
// the moment shown, whether the stream reaches it).
//
//   stream_bench PGSQL_DIR DATA_DIR PORT FAR_FOLDER SECONDS archive|stream
//
// The superuser's password comes from TARVIK_BENCH_PASSWORD, the tills' from
// TARVIK_BENCH_POS_PASSWORD (off the process list).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/text.hpp"
#include "core/program/status_board.hpp"
#include "core/protection/protection.hpp"
#include "core/protection/stream_follow.hpp"
#include "core/protection/wal_stream.hpp"
#include "core/server/client_count_session.hpp"

namespace {

// The window and the tray are not there: the board's showing goes nowhere.
class NoShell : public tarvik::Shell {
  public:
    void show_main_window() override {}
    void emit(const std::string&, const tarvik::Json&) override {}
    void open_folder(const std::filesystem::path&) override {}
    tarvik::Status build_tray(const std::vector<tarvik::TrayEntry>&,
                              std::function<void(const std::string&)>,
                              std::function<void()>) override {
        return {};
    }
    void set_tray_text(const std::string&, const std::string&) override {}
    void set_tray_enabled(const std::string&, bool) override {}
    void set_tray_icon(const std::string&) override {}
    void notify(const std::string&, const std::string&, bool) override {}
    void quit(int) override {}
};

long long unix_ms(std::chrono::system_clock::time_point t) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

} // namespace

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
    StatusBoard board;
    NoShell shell;
    const auto app_folder = path_from_text(settings.data_dir).parent_path() / "app";
    const auto end = std::chrono::steady_clock::now() + seconds;
    std::atomic<bool> done{false};
    // The program's reading between passes.
    std::thread follower([&] {
        auto next = std::chrono::steady_clock::now();
        while (!done) {
            next += kStreamFollowEvery;
            std::this_thread::sleep_until(next);
            if (auto followed = follow_stream_once(counting, stream, protection, pgsql, settings)) {
                board.show_follow(shell, *followed);
            }
        }
    });
    // A person reading the card each second.
    std::thread sampler;
    if (const char* samples = std::getenv("TARVIK_BENCH_SAMPLES")) {
        sampler = std::thread([&, file = std::string(samples)] {
            std::FILE* out = std::fopen(file.c_str(), "w");
            if (out == nullptr) {
                return;
            }
            auto next = std::chrono::steady_clock::now();
            while (!done) {
                next += std::chrono::seconds(1);
                std::this_thread::sleep_until(next);
                auto shown = board.shown();
                long long up_to = shown && shown->protected_until ? *shown->protected_until : -1;
                std::fprintf(out, "%lld %lld %d\n", unix_ms(Clock::now()), up_to,
                             shown && shown->protection_streamed ? 1 : 0);
                std::fflush(out);
            }
            std::fclose(out);
        });
    }
    while (std::chrono::steady_clock::now() < end) {
        const auto pass_start = std::chrono::steady_clock::now();
        auto count = counting.count(system_tools(), pgsql, settings.port, settings.pos_password);
        auto archiver = count ? counting.archiver() : std::nullopt;
        auto reading = count ? counting.stream() : std::nullopt;
        auto look = stream.look(settings, true, reading);
        ProtectedMoment reached;
        auto line = protection.look(settings, app_folder, archiver, look.up_to, &reached);
        ServerStatus status;
        status.installed = true;
        status.running = count.has_value();
        status.clients = count;
        status.protection = line.line;
        status.protection_problems = line.problems;
        if (reached.up_to) {
            status.protected_until = unix_ms(*reached.up_to);
        }
        status.protection_streamed = reached.streamed;
        status.stream_note = look.note;
        board.show_pass(shell, status);
        std::printf("%lld %lld %d %s\n", unix_ms(Clock::now()),
                    reached.up_to ? unix_ms(*reached.up_to) : -1LL, reached.streamed ? 1 : 0,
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
    done = true;
    follower.join();
    if (sampler.joinable()) {
        sampler.join();
    }
    stream.stop();
    protection.wait_for_copy();
    return 0;
}
