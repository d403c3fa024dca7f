#include "common/standin_env.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base/text.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace tarvik::testing {

// Binding to port 0 lets the kernel choose an unused port, and getsockname reads back which one.
// The socket is closed before the return so that a server can bind the number; nothing reserves it
// in between.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

LoopbackListener::LoopbackListener(int backlog) {
    // Close-on-exec keeps the socket out of the programs a test starts; an inherited copy would
    // hold the port open after close().
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return;
    }
    // The members are set only once bind, listen and getsockname have all succeeded, so a failure
    // on the way leaves them at their initial values.
    fd_ = fd;
    port_ = ntohs(addr.sin_port);
}

void LoopbackListener::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the socket as gone, so a second call does nothing instead of closing a descriptor
        // number that may have been reused.
        fd_ = -1;
    }
}

int start_till_session(std::uint16_t port, int seconds) {
    std::vector<std::string> args = {"/usr/lib/postgresql/15/bin/psql"};
    auto rest =
        psql_args(port, "tarvik_pos", "pos", "SELECT pg_sleep(" + std::to_string(seconds) + ")");
    args.insert(args.end(), rest.begin(), rest.end());
    // argv points into the strings of args, so args must not change from here until the spawn. The
    // list ends with a null pointer, as posix_spawn requires.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The password goes in the child's own environment, ahead of what this process has.
    std::vector<std::string> env_text = {"PGPASSWORD=" + kPosPassword};
    // A PGPASSWORD this process already has is copied too, but the lookup takes the first match,
    // which is the one put in above.
    for (char** e = environ; *e != nullptr; ++e) {
        env_text.emplace_back(*e);
    }
    // Pointers are taken only when env_text is complete, because its growth would move the strings
    // and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With all three standard streams on /dev/null, the session neither reads the test's input nor
    // mixes its output into the test's.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns an error number rather than setting errno, so 0 is success. It does not
    // wait: the caller gets the pid of a running child and has to reap it.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

Settings cluster_settings(std::uint16_t port, const fs::path& data) {
    Settings s;
    s.port = port;
    s.data_dir = path_text(data);
    s.superuser_password = kSuperPassword;
    return s;
}

StandinEnv::StandinEnv() {
    // The server account must be able to reach folders under the root.
    fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(state_dir());
    ::setenv("TARVIK_STANDIN_DIR", state_dir().c_str(), 1);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    std::string standins = (fs::path(TARVIK_BUILD_DIR) / "standins").string();
    ::setenv("PATH", (standins + ":" + old_path_).c_str(), 1);
}

// A postmaster.pid marks a data folder whose server may still run, and its parent folder is what
// pg_ctl is pointed at. Stopping is best effort: results are ignored, and the error_code forms end
// the walk on an error instead of throwing out of a destructor. The environment is restored last,
// so pg_ctl still runs with the test's variables.
StandinEnv::~StandinEnv() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == "postmaster.pid") {
            auto major = cluster_major(it->path().parent_path());
            (void)run_tool(
                path_text(pg_tool_path(pgsql_dir(major ? *major : kNewestMajor), "pg_ctl.exe")),
                {"-D", path_text(it->path().parent_path()), "-m", "immediate", "-w", "stop"});
        }
    }
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("TARVIK_STANDIN_DIR");
}

fs::path StandinEnv::pgsql_dir(int major) const {
    return pgsql_folder_of_major(fs::path(TARVIK_BUILD_DIR), major);
}

fs::path StandinEnv::state_dir() const {
    return root() / "standin-state";
}

// The failure is a file named after tool_verb with the message as its content, and it stays until
// clear_failure removes it.
void StandinEnv::inject_failure(const std::string& tool_verb, const std::string& message) const {
    write_text(state_dir() / "fail" / tool_verb, message);
}

void StandinEnv::clear_failure(const std::string& tool_verb) const {
    // Clearing a failure that was never injected is no error.
    std::error_code ec;
    fs::remove(state_dir() / "fail" / tool_verb, ec);
}

std::string StandinEnv::firewall_rules() const {
    return read_file(state_dir() / "firewall-rules.tsv");
}

Result<ToolOutput> StandinEnv::psql(std::uint16_t port, const std::string& user,
                                    const std::string& password, const std::string& db,
                                    const std::string& statement) const {
    // The same psql is used whatever the cluster's major version, and the password travels in the
    // environment, not in the arguments.
    return run_tool("/usr/lib/postgresql/15/bin/psql", psql_args(port, user, db, statement),
                    {{"PGPASSWORD", password}});
}

Status StandinEnv::pg_tool(const char* name, const std::vector<std::string>& args,
                           int major) const {
    auto r = run_tool(path_text(pg_tool_path(pgsql_dir(major), name)), args);
    // Folds both kinds of failure, no output from the runner and a tool that ran but failed, into
    // one Status; only the second names the tool.
    if (!r) {
        return fail(r.error());
    }
    if (!r->ok) {
        return fail(std::string(name) + ": " + tool_failure_text(*r));
    }
    return {};
}

// The order matters: initdb needs the password file, the server needs the data folder, and the SQL
// needs the server. A failure after the start returns with the server still running; for a folder
// under the root, the destructor stops it.
Status StandinEnv::make_cluster(const fs::path& data, std::uint16_t port,
                                const std::string& super_password, const std::string& pos_password,
                                int major) const {
    auto pwfile = root() / "pwfile";
    if (auto w =
            platform::write_file(pwfile, super_password + "\n", platform::FileAccess::CurrentUser);
        !w) {
        return w;
    }
    // Connections have to authenticate with scram-sha-256, the superuser's included, which is why
    // the SQL below is sent with super_password.
    std::vector<std::string> initdb = {"-D",
                                       path_text(data),
                                       "-U",
                                       "postgres",
                                       "-A",
                                       "scram-sha-256",
                                       "--pwfile=" + path_text(pwfile),
                                       "-E",
                                       "UTF8",
                                       "--locale=C"};
    // Data checksums as the install makes them; a 15 cluster made on purpose is as the older
    // version made it, without.
    if (major == kNewestMajor) {
        initdb.emplace_back("--data-checksums");
    }
    auto made = pg_tool("initdb.exe", initdb, major);
    // Removed before the result is looked at, so the password file does not outlive a failed
    // initdb either.
    fs::remove(pwfile);
    if (!made) {
        return made;
    }
    // The -w makes pg_ctl wait, up to 60 seconds, until the server accepts connections, so the
    // statements below can connect at once.
    if (auto started =
            pg_tool("pg_ctl.exe",
                    {"-D", path_text(data), "-w", "-t", "60", "-o",
                     "-p " + std::to_string(port) + " -c listen_addresses=127.0.0.1", "start"},
                    major);
        !started) {
        return started;
    }
    // The role comes first because the database names it as owner. Each statement has its own psql
    // run; CREATE DATABASE cannot run inside a transaction block.
    for (const std::string& sql :
         {"CREATE ROLE tarvik_pos LOGIN PASSWORD " + sql_literal(pos_password),
          std::string("CREATE DATABASE pos OWNER tarvik_pos")}) {
        auto r = psql(port, "postgres", super_password, "postgres", sql);
        if (!r) {
            return fail(r.error());
        }
        if (!r->ok) {
            return fail(tool_failure_text(*r));
        }
    }
    return {};
}

} // namespace tarvik::testing
