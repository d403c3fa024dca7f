#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.hpp"
#include "platform/posix/spawn_support.hpp"

extern char** environ;

namespace tarvik::platform {
namespace {

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

} // namespace

std::vector<std::string> merged_environment(const EnvAdditions& additions) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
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

Result<int> run_process(const ProcessSpec& process) {
    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Fd out(::open(process.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        return fail("could not open " + process.out_file.string() + ": " + last_error_text());
    }
    Fd err(::open(process.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (err.get() < 0) {
        return fail("could not open " + process.err_file.string() + ": " + last_error_text());
    }
    if (null_in.get() < 0) {
        return fail("could not run " + process.program + ": " + last_error_text());
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, null_in.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.get(), 2);

    std::vector<std::string> argv_text;
    argv_text.push_back(process.program);
    argv_text.insert(argv_text.end(), process.args.begin(), process.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    auto env_text = merged_environment(process.env);
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc =
        posix_spawnp(&pid, process.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return fail("could not run " + process.program + ": " + os_error_text(rc));
    }
    int status = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, 0);
        if (w == pid) {
            break;
        }
        if (w < 0 && errno != EINTR) {
            return fail("could not run " + process.program + ": " + last_error_text());
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

Result<fs::path> make_private_temp_dir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) {
        base = "/tmp";
    }
    std::string pattern = (base / "tarvik-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail(last_error_text());
    }
    return fs::path(pattern);
}

} // namespace tarvik::platform
