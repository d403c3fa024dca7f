/*
 * Prepares what a process start needs: the argument and environment arrays, and the program's full
 * path. ExecArrays builds its environment through merged_environment and must outlive the spawn
 * call, which reads through its pointers. find_program searches PATH itself, so the starters can
 * pass on a settled path.
 */
#include "platform/posix/spawn_support.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace tarvik::platform {

std::vector<std::string> merged_environment(const EnvAdditions& additions) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        // An entry without an equals sign counts whole as the name, as substr takes npos to mean
        // the rest.
        std::string name = entry.substr(0, eq);
        bool replaced = false;
        for (const auto& [n, v] : additions) {
            replaced = replaced || n == name;
        }
        if (!replaced) {
            env.push_back(std::move(entry));
        }
    }
    for (const auto& [n, v] : additions) {
        env.push_back(n + "=" + v);
    }
    return env;
}

ExecArrays::ExecArrays(const std::string& program, const std::vector<std::string>& args,
                       const EnvAdditions& env)
    : env_text_(merged_environment(env)) {
    argv_text_.push_back(program);
    argv_text_.insert(argv_text_.end(), args.begin(), args.end());
    // Pointers are taken only once the list is complete; a later push_back could move the strings
    // and leave them dangling.
    for (auto& a : argv_text_) {
        argv_.push_back(a.data());
    }
    argv_.push_back(nullptr);
    for (auto& e : env_text_) {
        envp_.push_back(e.data());
    }
    envp_.push_back(nullptr);
}

// A name with a slash is returned unchecked, so a wrong one shows up only at the spawn. Otherwise
// the first fitting folder wins.
Result<fs::path> find_program(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return fs::path(program);
    }
    std::string search;
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        search = path;
    } else {
        // What the C library searches when PATH is unset, minus any working-folder entry.
        std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
        search.resize(size);
        if (size != 0) {
            ::confstr(_CS_PATH, search.data(), size);
            // confstr counts the closing null byte, which must not end up in the last folder's
            // name.
            search.resize(size - 1);
        }
    }
    if (!program.empty()) {
        std::size_t begin = 0;
        for (;;) {
            std::size_t end = search.find(':', begin);
            std::string folder = search.substr(begin, end - begin);
            // An empty or relative entry would mean the working folder, which anyone who
            // can write there could fill.
            if (!folder.empty() && folder.front() == '/') {
                fs::path candidate = fs::path(folder) / program;
                struct stat st {};
                // The regular-file test is needed because a folder can pass X_OK as well.
                if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                    ::access(candidate.c_str(), X_OK) == 0) {
                    return candidate;
                }
            }
            if (end == std::string::npos) {
                break;
            }
            begin = end + 1;
        }
    }
    return fail(os_error_text(ENOENT));
}

} // namespace tarvik::platform
