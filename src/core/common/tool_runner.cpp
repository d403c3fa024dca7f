/*
 * Runs external tools with their output sent to the files "out" and "err" in a private folder,
 * then reads both back as text. A plain run waits for the end in one call; a fed tool stays alive
 * between calls and keeps its folder with it. A failed Result means the run itself went wrong,
 * while a tool that ran and exited with another code than 0 gives a ToolOutput with `ok` false.
 * tool_outcome folds both into one Status. The argument builders below add psql's own options to
 * the shared login arguments.
 */
#include "core/common/tool_runner.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text.hpp"
#include "core/common/pg_client_env.hpp"
#include "core/common/private_folder.hpp"

namespace tarvik {
namespace {

// A file that cannot be opened reads as empty, so the caller sees a tool that said nothing.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    return repair_utf8(buf.str());
}

class SystemFedTool : public FedTool {
  public:
    SystemFedTool(PrivateFolder folder, std::unique_ptr<platform::FedProcess> process)
        : folder_(std::move(folder)), process_(std::move(process)) {}
    // The process goes (ended if need be) before its folder.
    ~SystemFedTool() override { process_.reset(); }

    Result<std::size_t> write(std::string_view bytes, platform::Deadline deadline) override {
        return process_->write(bytes, deadline);
    }

    Result<ToolOutput> finish(platform::Deadline deadline) override {
        // On failure the output is left unread and the process and folder stay in place, so a call
        // that timed out can be repeated with a new deadline.
        auto code = process_->finish(deadline);
        if (!code) {
            return fail(code.error());
        }
        ToolOutput output;
        output.out = read_text(folder_ / "out");
        output.err = read_text(folder_ / "err");
        output.ok = *code == 0;
        return output;
    }

  private:
    PrivateFolder folder_;
    std::unique_ptr<platform::FedProcess> process_;
};

class SystemToolRunner : public ToolRunner {
  public:
    Result<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                           const EnvAdditions& env, ToolTimeLimit time_limit) override {
        return run_tool(program, args, env, time_limit);
    }
    Result<ToolOutput> run_below_normal(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const EnvAdditions& env,
                                        const BackgroundRun& how) override {
        return run_tool_below_normal(program, args, env, how);
    }
};

} // namespace

namespace {

// Any output files set in `process` are replaced. The folder goes when this function returns, so
// both files are read into strings before that.
Result<ToolOutput> run_spec(platform::ProcessSpec process) {
    auto folder = PrivateFolder::make();
    if (!folder) {
        return fail(folder.error());
    }
    process.out_file = *folder / "out";
    process.err_file = *folder / "err";
    auto code = platform::run_process(process);
    if (!code) {
        return fail(code.error());
    }
    ToolOutput output;
    output.out = read_text(process.out_file);
    output.err = read_text(process.err_file);
    output.ok = *code == 0;
    return output;
}

} // namespace

Result<ToolOutput> run_tool(const std::string& program, const std::vector<std::string>& args,
                            const EnvAdditions& env, ToolTimeLimit time_limit) {
    // The two empty values are the output files, which run_spec fills in.
    return run_spec({program, args, env, {}, {}, time_limit});
}

Result<ToolOutput> run_tool_below_normal(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const EnvAdditions& env, const BackgroundRun& how) {
    return run_spec({program,
                     args,
                     env,
                     {},
                     {},
                     how.time_limit,
                     platform::ProcessPriority::Background,
                     how.stop});
}

Result<std::unique_ptr<FedTool>> start_fed_tool(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const EnvAdditions& env) {
    auto folder = PrivateFolder::make();
    if (!folder) {
        return fail(folder.error());
    }
    // The empty last value is the time limit: a fed tool is bounded by the deadlines given to
    // write and finish instead.
    platform::ProcessSpec run{program, args, env, *folder / "out", *folder / "err", {}};
    auto process = platform::start_fed_process(run);
    if (!process) {
        return fail(process.error());
    }
    // The folder moves into the tool object, so the output files outlast this function for finish
    // to read.
    return std::unique_ptr<FedTool>(
        std::make_unique<SystemFedTool>(std::move(*folder), std::move(*process)));
}

Status tool_outcome(const Result<ToolOutput>& run) {
    if (!run) {
        return fail(run.error());
    }
    if (!run->ok) {
        return fail(tool_failure_text(*run));
    }
    return {};
}

std::string tool_failure_text(const ToolOutput& output) {
    // The inner trims leave one newline between the two texts, and the outer one drops it when
    // either is empty: "ERROR: x\n" with no normal output gives "ERROR: x".
    std::string joined = trim(trim(output.err) + "\n" + trim(output.out));
    return joined.empty() ? "the program failed and said nothing" : joined;
}

std::filesystem::path pg_tool_path(const std::filesystem::path& pgsql_dir, std::string_view tool) {
    return pgsql_dir / "bin" / path_from_text(tool);
}

// Login gives 6 arguments for host, port and user, 2 for the database and 1 for "-w"; with the 6
// here that makes 15. An empty `database` leaves out its pair.
std::vector<std::string> psql_args(std::uint16_t port, std::string_view user,
                                   std::string_view database, std::string_view statement) {
    return local_login_args(port, user, database,
                            {"-t", "-A", "-v", "ON_ERROR_STOP=1", "-c", std::string(statement)});
}

// Without ON_ERROR_STOP psql carries on after a failing statement in a file and can still exit
// with 0, which would count as success.
std::vector<std::string> psql_file_args(std::uint16_t port, std::string_view user,
                                        std::string_view database,
                                        const std::filesystem::path& script) {
    return local_login_args(port, user, database,
                            {"-q", "-v", "ON_ERROR_STOP=1", "-f", path_text(script)});
}

// "O'Brien" becomes "'O''Brien'". Backslashes pass unchanged, which relies on
// standard_conforming_strings being on, the server's default.
std::string sql_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    return out + "'";
}

// Built on the first call, which the language makes safe between threads, and shared by all
// callers; the runner holds no state of its own.
ToolRunner& system_tools() {
    static SystemToolRunner runner;
    return runner;
}

} // namespace tarvik
