// Tests against the real PostgreSQL, driven through the project's stand-ins for the Windows
// tools. Each environment has its own temporary root, stand-in state folder and port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/test_support.hpp"
#include "core/common/pgsql_major.hpp"
#include "core/common/settings.hpp"
#include "core/common/tool_runner.hpp"

namespace tarvik::testing {

// The passwords the integration tests give the clusters they make: the superuser's (with a
// quote and blanks, so quoting is exercised) and the tills' default.
inline const std::string kSuperPassword = "Super-Secret 'pw' 42";
inline const std::string kPosPassword = "HARBOR_TIL_DUSK_7319";

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t free_port();

// A TCP socket that listens on 127.0.0.1 on a port the system picked and answers nothing:
// the kernel accepts up to `backlog` connections. It closes when the object goes, or at
// close().
class LoopbackListener {
  public:
    explicit LoopbackListener(int backlog);
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    bool listening() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    void close();

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Starts a psql session (real) of the tills' role, with the tills' default password, that sits
// in the database "pos" for `seconds` unless it is ended first; its process id, -1 when it
// could not be started.
int start_till_session(std::uint16_t port, int seconds);

// The settings an install leaves beside a cluster make_cluster made: its port, its data folder
// and the superuser's password; each test adds what else it needs.
Settings cluster_settings(std::uint16_t port, const fs::path& data);

class StandinEnv {
  public:
    StandinEnv();
    // Stops every server whose data folder lies under the root, then removes it all.
    ~StandinEnv();
    StandinEnv(const StandinEnv&) = delete;
    StandinEnv& operator=(const StandinEnv&) = delete;

    const fs::path& root() const { return root_.path(); }
    // The build's pgsql folder of a major (stand-ins over the real binaries): "pgsql" over
    // PostgreSQL 17, "pgsql-15" over Debian's 15.
    fs::path pgsql_dir(int major = kNewestMajor) const;
    fs::path state_dir() const; // TARVIK_STANDIN_DIR
    // Makes the next call of a stand-in verb fail (file state/fail/<tool>-<verb>).
    void inject_failure(const std::string& tool_verb, const std::string& message) const;
    void clear_failure(const std::string& tool_verb) const;
    // The firewall rules the netsh stand-in holds, one line each.
    std::string firewall_rules() const;
    // Runs psql (real) with a statement; returns its output or the failure text.
    Result<ToolOutput> psql(std::uint16_t port, const std::string& user,
                            const std::string& password, const std::string& db,
                            const std::string& statement) const;

    // Runs a tool of the pgsql folder of `major`; fails with the runner's or the tool's words.
    Status pg_tool(const char* name, const std::vector<std::string>& args,
                   int major = kNewestMajor) const;
    // A cluster of `major` as the install makes it: initdb with the superuser password (and
    // data checksums on 17), then, on a server started once on the loopback address and left
    // running, the tills' role and database.
    Status make_cluster(const fs::path& data, std::uint16_t port, const std::string& super_password,
                        const std::string& pos_password, int major = kNewestMajor) const;

  private:
    TempDir root_;
    std::string old_path_;
};

} // namespace tarvik::testing
