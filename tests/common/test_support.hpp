// Shared helpers for the tests: temporary folders, scripted tool runners, log capture.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/tool_runner.hpp"

namespace tarvik::testing {

namespace fs = std::filesystem;

// A fresh folder removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

std::string read_file(const fs::path& path);
void write_text(const fs::path& path, const std::string& text);
// The files every cluster's data folder has (PG_VERSION, global), so the status takes it
// for a whole one.
void make_cluster_files(const fs::path& data_dir);
// The names in a folder, sorted; none when it cannot be read.
std::vector<std::string> folder_names(const fs::path& folder);

// The log written since the last reset, for assertions on log lines. Points the process
// log at a private file.
class LogCapture {
  public:
    LogCapture();
    std::string text() const;
    std::vector<std::string> lines() const; // without the time stamp
  private:
    TempDir dir_;
};

// A runner that records every call and answers from a script.
struct ToolCall {
    std::string program;
    std::vector<std::string> args;
    EnvAdditions env;
    ToolTimeLimit time_limit;
};

class ScriptedTools : public ToolRunner {
  public:
    using Answer = std::function<Result<ToolOutput>(const ToolCall&)>;
    // Answers for calls whose program name (file name) is `tool`, in order; the last one repeats.
    void on(const std::string& tool, Answer answer);
    void on(const std::string& tool, ToolOutput output);
    Result<ToolOutput> run(const std::string& program, const std::vector<std::string>& args,
                           const EnvAdditions& env, ToolTimeLimit time_limit) override;
    // A session that acts as psql reading statements does: each statement line (ending in
    // ";") is answered like a run of the program with "-c" and the statement added to its
    // arguments (recorded as a call), error output first ("SET ..." and "PREPARE name AS
    // statement" answer nothing, "EXECUTE name" is answered as the statement); "\echo TEXT" lines
    // print TEXT; a failed answer ends the session, and an answer that is an error (no run) makes
    // it hang: it says nothing more. It never waits: nothing to read reads as timed out.
    Result<std::unique_ptr<platform::ChildSession>>
    start(const std::string& program, const std::vector<std::string>& args, const EnvAdditions& env,
          platform::ProcessPriority priority) override;
    // A tool fed through its input: what it is given is kept, and when its input is closed it
    // is answered like a run (and recorded as a call then), its input added to fed_inputs()
    // before the answer is asked for.
    Result<std::unique_ptr<FedTool>> start_fed(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const EnvAdditions& env) override;
    // What port_use answers for every port (free unless a test says otherwise).
    platform::PortUse port_taken;
    platform::PortUse port_use(std::uint16_t) override { return port_taken; }
    std::vector<ToolCall> starts() const;
    std::vector<ToolCall> calls() const;
    std::vector<std::string> fed_inputs() const;
    std::size_t count(const std::string& tool) const;

  private:
    // Records the call and takes the script's next answer for it (none when not scripted).
    Answer answer_for(const ToolCall& call);
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::deque<Answer>>> script_;
    std::vector<ToolCall> calls_;
    std::vector<ToolCall> starts_;
    std::vector<std::string> fed_inputs_;
};

ToolOutput output(std::string out, std::string err = "", bool ok = true);

// The state line of "sc.exe query" for each state the program reads.
inline constexpr const char* kScStopped = "        STATE              : 1  STOPPED\n";
inline constexpr const char* kScStartPending = "        STATE              : 2  START_PENDING\n";
inline constexpr const char* kScStopPending = "        STATE              : 3  STOP_PENDING\n";
inline constexpr const char* kScRunning = "        STATE              : 4  RUNNING\n";

// sc.exe answers each query with the next of `states` and keeps repeating the last one;
// every other sc.exe verb succeeds without a word.
void script_sc_queries(ScriptedTools& tools, std::vector<std::string> states);

// What "netsh advfirewall firewall show rule name=..." prints for inbound TCP rules allowing
// the given local ports (an empty list: netsh's answer when no rule has that name).
ToolOutput netsh_shown_rules(const std::vector<std::string>& ports,
                             const std::string& remote_ip = "LocalSubnet");

#ifndef _WIN32
// Runs `write(0)`, `write(1)`, … without end in a child process and kills it at a random
// moment within 3 ms, as a power cut or a killed program would stop a writer; false when the
// child could not be started or reaped.
bool write_until_killed(const std::function<void(unsigned)>& write);
#endif

// Sets or removes an environment variable of this process.
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

} // namespace tarvik::testing
