// Tarvik DB Server on Linux: the program behind its GTK window shell.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/program.hpp"
#include "shell/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool automation = false;
#ifdef TARVIK_AUTOMATION
    automation = std::find(args.begin(), args.end(), "--automation") != args.end();
#endif
    // The program and the shell live until the process ends: the status and nightly threads
    // hold them to the last moment, so neither is ever destroyed.
    auto* program = new tarvik::Program();
#ifdef TARVIK_AUTOMATION
    // bench/ui_bench.sh measures the old client count beside the kept session.
    if (const char* way = std::getenv("TARVIK_BENCH_COUNT_PER_RUN");
        way != nullptr && *way == '1') {
        program->count_clients_per_run();
    }
#endif
    auto* shell = new tarvik::gtk::GtkShell(*program, std::move(args), automation);
    int code = shell->run(argc > 0 ? argv[0] : "tarvik-dbserver");
    std::fflush(nullptr);
    std::_Exit(code);
}
