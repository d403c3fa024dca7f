/*
 * Drives a PostgreSQL cluster for the fixtures by running its command-line tools and turning their
 * results into gtest failures. A cluster is made through env, optionally restarted with pg_ctl or
 * handed to the service, and the App is then built over the same port and data folder. The setup
 * steps build on one another, so each is wrapped to stop its caller when it fails fatally.
 */
#include "common/cluster_fixture.hpp"

#include "base/text.hpp"
#include "core/server/service.hpp"
#include "core/server/windows_integration.hpp"

namespace tarvik::testing {

std::string SandboxedTest::tool(const char* name) const {
    return path_text(pg_tool_path(env.pgsql_dir(major), name));
}

void SandboxedTest::run_ok(const char* name, const std::vector<std::string>& args,
                           const EnvAdditions& extra) {
    // Two failures are told apart: an empty r means the runner gave no output at all, while r->ok
    // false means the tool ran and failed.
    auto r = run_tool(tool(name), args, extra);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->ok) << name << ": " << tool_failure_text(*r);
}

std::string SandboxedTest::answer(std::uint16_t on, const std::string& user, const std::string& db,
                                  const std::string& statement) {
    auto r = env.psql(on, user, user == "postgres" ? kSuperPassword : kPosPassword, db, statement);
    // A fatal ASSERT cannot be used in a function that returns a value, so this one records the
    // failure and goes on. That is why r is tested again before its output is read.
    EXPECT_TRUE(r && r->ok) << statement << ": " << (r ? tool_failure_text(*r) : r.error());
    return r ? trim(r->out) : "";
}

void SandboxedTest::sql(const std::string& db, const std::string& statement) {
    auto r = env.psql(port, "postgres", kSuperPassword, db, statement);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->ok) << tool_failure_text(*r);
}

void ClusterTest::SetUp() {
    // A fatal failure inside make_cluster returns only from make_cluster; without the wrapper
    // serve() would run against a cluster that was never made.
    ASSERT_NO_FATAL_FAILURE(make_cluster());
    serve();
}

void ClusterTest::make_cluster() {
    auto made = env.make_cluster(data, port, kSuperPassword, kPosPassword, major);
    ASSERT_TRUE(made) << made.error();
}

void ClusterTest::start_server(const std::string& options) {
    run_ok("pg_ctl.exe",
           {"-D", path_text(data), "-w", "-t", "60", "-o",
            "-p " + std::to_string(port) + " -c listen_addresses=127.0.0.1" + options, "start"});
}

void ClusterTest::stop_server() {
    run_ok("pg_ctl.exe", {"stop", "-D", path_text(data), "-m", "fast", "-w"});
}

void ClusterTest::register_as_service(std::optional<Archiving> archiving) {
    ASSERT_TRUE(write_config_files(data, port));
    if (archiving) {
        ASSERT_TRUE(write_postgresql_conf(data, port, *archiving));
    }
    auto registered = register_service(system_tools(), env.pgsql_dir(major), data);
    ASSERT_TRUE(registered) << registered.error();
}

void ClusterTest::serve_as_service(std::optional<Archiving> archiving) {
    ASSERT_NO_FATAL_FAILURE(register_as_service(archiving));
    auto started = start_service(system_tools());
    ASSERT_TRUE(started) << started.error();
}

void InstalledTest::SetUp() {
    ASSERT_NO_FATAL_FAILURE(ClusterTest::SetUp());
    Settings settings = cluster_settings(port, data);
    // The test's changes have to be in before open_program, which builds the App from these
    // settings.
    ASSERT_NO_FATAL_FAILURE(adjust_settings(settings));
    open_program(settings, program_tools());
}

void InstalledTest::open_program(const Settings& settings, ToolRunner& tools) {
    // The application folder is there, as the real program always has one: its journals and
    // the backup folder's ledger live in it.
    fs::create_directories(settings_path.parent_path());
    // On a second call the new App is built before the old one is destroyed.
    app = std::make_unique<App>(cluster_pgsql_folder(fs::path(TARVIK_BUILD_DIR), settings),
                                settings_path, env.root(), settings, tools);
}

} // namespace tarvik::testing
