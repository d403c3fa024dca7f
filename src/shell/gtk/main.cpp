// Tarvik DB Server on Linux: the program behind its GTK window shell.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <glib.h>

#include "core/front/program.hpp"
#include "core/restore/wal_fetch.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/ui_gl_driver.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The server's restore_command: a file of the archive copied, and nothing else started.
    if (tarvik::is_fetch_wal_mode(args)) {
        return tarvik::run_fetch_wal_mode({args.begin() + 1, args.end()});
    }
    // The page is a few boxes and a small script: JavaScriptCore's interpreter runs it as fast
    // as anyone can see, and without the JIT the web process and this one touch less memory.
    // The web processes inherit the setting; one given from outside is kept.
    g_setenv("JSC_useJIT", "0", FALSE);
    // WebKit's memory pressure monitor wakes a thread in this process every few seconds to
    // read the machine's memory figures, for the life of the window: most of what an idle
    // window costs. A page this small gains nothing from it; the web process still keeps to
    // its own memory limit, checked every 30 seconds.
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
    bool automation = false;
#ifdef TARVIK_AUTOMATION
    automation = std::find(args.begin(), args.end(), "--automation") != args.end();
#endif
    // The window draws without GL unless WebDriver drives it (its screenshots need GL). A
    // start that shows the window makes its web view at once; a start in the tray makes it
    // later, with other threads running, and leaves the driver be.
    if (!automation && !tarvik::starts_in_tray(args)) {
        tarvik::gtk::hide_gl_driver_from_window();
    }
    // The program and the shell live until the process ends: the status and nightly threads
    // hold them to the last moment, so neither is ever destroyed.
    auto* program = new tarvik::Program();
#ifdef TARVIK_AUTOMATION
    // bench/ui_bench.sh measures the old client count beside the kept session.
    if (const char* way = std::getenv("TARVIK_BENCH_COUNT_PER_RUN");
        way != nullptr && *way == '1') {
        program->count_clients_per_run();
    }
    // The end-to-end tests judge the backups' freshness on a clock moved ahead (seconds).
    if (const char* ahead = std::getenv("TARVIK_TEST_CLOCK_AHEAD"); ahead != nullptr) {
        program->move_clock_ahead(std::chrono::seconds(std::strtoll(ahead, nullptr, 10)));
    }
    // ...and give every backup step a short time limit (milliseconds).
    if (const char* limit = std::getenv("TARVIK_TEST_STEP_LIMIT_MS"); limit != nullptr) {
        program->limit_backup_steps(std::chrono::milliseconds(std::strtoll(limit, nullptr, 10)));
    }
#endif
    auto* shell = new tarvik::gtk::GtkShell(*program, std::move(args), automation);
    int code = shell->run(argc > 0 ? argv[0] : "tarvik-dbserver");
    std::fflush(nullptr);
    std::_Exit(code);
}
