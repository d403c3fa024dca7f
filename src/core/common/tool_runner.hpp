// Running external programs hidden, with their output captured in files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace tarvik {

using platform::EnvAdditions;

struct ToolOutput {
    std::string out; // standard output, UTF-8 with U+FFFD for bad bytes
    std::string err; // standard error, likewise
    bool ok = false; // exit code 0
};

// How long a run may take; none: as long as the program runs.
using ToolTimeLimit = std::optional<std::chrono::milliseconds>;

// Runs the program and waits for its own process to end, or until the time limit has
// passed, when the program is ended. Failure texts: "no temporary folder: …",
// "could not open …: …", "could not run …: …", "… did not finish within … and was ended".
Result<ToolOutput> run_tool(const std::string& program, const std::vector<std::string>& args,
                            const EnvAdditions& env = {}, ToolTimeLimit time_limit = {});

// How a run that must never slow the tills is made: below the normal priority, and ended at
// once (platform::stopped_text) when `stop` (if any) turns true.
struct BackgroundRun {
    ToolTimeLimit time_limit;
    const std::atomic<bool>* stop = nullptr;
};
Result<ToolOutput> run_tool_below_normal(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const EnvAdditions& env, const BackgroundRun& how);

// The message for a person for an unsuccessful run: error output first, then normal output.
std::string tool_failure_text(const ToolOutput& output);

// The outcome of one run: the runner's failure text, what the tool said, or success.
Status tool_outcome(const Result<ToolOutput>& run);

// pgsql folder + "bin" + tool.
std::filesystem::path pg_tool_path(const std::filesystem::path& pgsql_dir, std::string_view tool);

// The fifteen arguments of a one-statement psql run over TCP on the loopback address.
std::vector<std::string> psql_args(std::uint16_t port, std::string_view user,
                                   std::string_view database, std::string_view statement);

// The arguments of a quiet psql run over TCP on the loopback address that runs the statements
// of the file `script`, stopping at the first that fails.
std::vector<std::string> psql_file_args(std::uint16_t port, std::string_view user,
                                        std::string_view database,
                                        const std::filesystem::path& script);

// The text as an SQL string literal: quotes doubled, nothing else changed.
std::string sql_literal(std::string_view text);

// A tool this program feeds through its standard input while it runs; its output is captured
// as run_tool's is. Going away, it ends a tool that still runs.
class FedTool {
  public:
    virtual ~FedTool() = default;
    // Writes the bytes to the tool's input until the deadline: how many it took (fewer than
    // all only when the deadline passed). Failure: the system's words (also when the tool has
    // stopped reading or ended).
    virtual Result<std::size_t> write(std::string_view bytes, platform::Deadline deadline) = 0;
    // Closes the tool's input and waits for it to end: what it said, and whether it exited
    // with 0. Failure: "timed out" (the tool still runs; finish may be called again), or the
    // system's words.
    virtual Result<ToolOutput> finish(platform::Deadline deadline) = 0;
};

// The real thing (platform::start_fed_process), its output in a private folder. Failure
// texts: "no temporary folder: …", "could not open …: …", "could not run …: …".
Result<std::unique_ptr<FedTool>> start_fed_tool(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const EnvAdditions& env);

// The seam through which every operation runs its tools, so tests can script them.
class ToolRunner {
  public:
    virtual ~ToolRunner() = default;
    virtual Result<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                                   const EnvAdditions& env, ToolTimeLimit time_limit = {}) = 0;
    // A run below the normal priority that a stop ends (run_tool_below_normal); a runner
    // that scripts its tools sees it as an ordinary run.
    virtual Result<ToolOutput> run_below_normal(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const EnvAdditions& env, const BackgroundRun& how) {
        return run(program, args, env, how.time_limit);
    }
    // Starts a program that keeps running, fed through its input (platform::start_session);
    // the real thing unless a runner scripts it.
    virtual Result<std::unique_ptr<platform::ChildSession>>
    start(const std::string& program, const std::vector<std::string>& args, const EnvAdditions& env,
          platform::ProcessPriority priority = platform::ProcessPriority::Normal) {
        return platform::start_session(program, args, env, priority);
    }
    // Starts a tool fed through its input while it runs (start_fed_tool); the real thing
    // unless a runner scripts it.
    virtual Result<std::unique_ptr<FedTool>> start_fed(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const EnvAdditions& env) {
        return start_fed_tool(program, args, env);
    }
    // Whether the TCP port is taken on this machine, and by whom; the real thing unless a
    // runner scripts it.
    virtual platform::PortUse port_use(std::uint16_t port) { return platform::tcp_port_use(port); }
};

// The real runner (run_tool).
ToolRunner& system_tools();

} // namespace tarvik
