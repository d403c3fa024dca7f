// The integration tests' fixtures, one rung on another: a sandbox of folders with a free
// port; a real PostgreSQL cluster made in it as the install makes it (17, unless a test asks
// for 15); the program's state made from that cluster's settings. A test derives from the rung it
// starts on and keeps only its own setup beside it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/standin_env.hpp"
#include "core/common/settings.hpp"
#include "core/common/tool_runner.hpp"
#include "core/program/app.hpp"
#include "core/server/server_config.hpp"

namespace tarvik::testing {

// The stand-ins' environment with its own root, a port nothing listens on, where the
// program's settings file goes, and the ways a test speaks to a server on that port.
class SandboxedTest : public ::testing::Test {
  protected:
    StandinEnv env;
    std::uint16_t port = free_port();
    // The PostgreSQL of the cluster the test makes, and of the tools tool() names: the newest,
    // as a new install makes it, unless the test says otherwise in its constructor.
    int major = kNewestMajor;
    fs::path settings_path = env.root() / "Tarvik" / "dbserver.json";

    // A tool of the pgsql folder of `major` (the stand-ins over the real binaries).
    std::string tool(const char* name) const;
    // Runs that tool; its failure, or the runner's, is fatal to the caller.
    void run_ok(const char* name, const std::vector<std::string>& args,
                const EnvAdditions& extra = {});

    // psql on port `on` as `user`: the superuser ("postgres") with its password, any other
    // user with the tills' password. Its output trimmed; a failure fails the test (not
    // fatally), and then the output reads as whatever psql printed, or "".
    std::string answer(std::uint16_t on, const std::string& user, const std::string& db,
                       const std::string& statement);
    // The superuser's and the tills' answers on the sandbox's port.
    std::string super(const std::string& statement, const std::string& db = "postgres") {
        return answer(port, "postgres", db, statement);
    }
    std::string till(const std::string& statement, const std::string& db = "pos") {
        return answer(port, "tarvik_pos", db, statement);
    }
    // The superuser's answer in `db`.
    std::string query(const std::string& db, const std::string& statement) {
        return super(statement, db);
    }
    // A statement of the superuser's in `db` that must succeed: its failure is fatal to the
    // caller.
    void sql(const std::string& db, const std::string& statement);
};

// A real cluster as the install makes it, in `data`: initdb with the superuser's password,
// the tills' role and database, running on the sandbox's port on the loopback address. A
// test that makes its cluster later (after mounting a disk, say) overrides SetUp and calls
// make_cluster itself.
class ClusterTest : public SandboxedTest {
  protected:
    explicit ClusterTest(const std::string& folder = "pos-db") : data(env.root() / folder) {}

    fs::path data;

    // Makes the cluster, then serves it as the test says.
    void SetUp() override;
    // How the made cluster runs for the test: left running as made unless the test says
    // otherwise (restarted with other options, handed to the service).
    virtual void serve() {}

    void make_cluster();
    // pg_ctl starts the cluster on the port on the loopback address, with `options` added to
    // the server's own ("-c name=value ..."), and waits until it answers.
    void start_server(const std::string& options = "");
    // pg_ctl stops it (fast) and waits until it has.
    void stop_server();
    // The stopped cluster handed to the service as the install hands it: the configuration
    // files written (postgresql.conf then again with `archiving`, when given) and the service
    // registered; serve_as_service starts it too.
    void register_as_service(std::optional<Archiving> archiving = std::nullopt);
    void serve_as_service(std::optional<Archiving> archiving = std::nullopt);
};

// The program as it finds the cluster: an App with the cluster's settings (its port, its data
// folder and the superuser's password) and what the test adds to them, running the tools the
// test gives it, from the pgsql folder the program picks for that cluster. A test that brings the
// cluster up later overrides SetUp and calls make_cluster and open_program itself.
class InstalledTest : public ClusterTest {
  protected:
    using ClusterTest::ClusterTest;

    std::unique_ptr<App> app;

    void SetUp() override;
    // The program goes first, before the tools a test gave it.
    void TearDown() override { app.reset(); }
    // What the test's settings hold beyond the cluster's.
    virtual void adjust_settings(Settings&) {}
    // The tools the program runs: the real ones unless the test watches or alters them.
    virtual ToolRunner& program_tools() { return system_tools(); }

    void open_program(const Settings& settings, ToolRunner& tools = system_tools());
};

} // namespace tarvik::testing
