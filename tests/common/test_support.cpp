#include "common/test_support.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <utility>
#ifndef _WIN32
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "base/text.hpp"
#include "core/common/log.hpp"

namespace tarvik::testing {

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    fs::path base = fs::temp_directory_path();
    for (;;) {
        auto name = "tarvik-test-" + std::to_string(rd()) + "-" + std::to_string(counter++);
        std::error_code ec;
        // True means this call made the folder; a name that already exists gives false, so another
        // round tries a new number instead of sharing someone else's folder.
        if (fs::create_directory(base / name, ec)) {
            path_ = base / name;
            break;
        }
    }
}

namespace {

#ifdef _WIN32
// One pass over the tree, deepest first, ignoring what cannot go. The runtime's remove_all
// can loop for ever under Wine on a file that is still open (the program's own log, say),
// because such a file stays listed until its last handle closes.
void remove_tree(const fs::path& path) {
    std::error_code ec;
    // The names are gathered before anything is removed, so the folder is not changed while it is
    // being listed.
    std::vector<fs::path> children;
    for (fs::directory_iterator it(path, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        children.push_back(it->path());
    }
    for (const auto& child : children) {
        std::error_code type_ec;
        // symlink_status looks at the link itself, so a link to a folder is removed as an entry
        // and its target is not walked into.
        if (fs::is_directory(fs::symlink_status(child, type_ec))) {
            remove_tree(child);
        } else {
            fs::remove(child, type_ec);
        }
    }
    fs::remove(path, ec);
}
#endif

} // namespace

TempDir::~TempDir() {
    std::error_code ec;
    // Read-only leftovers from tests must not keep the folder alive.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A failure here does not end the walk: increment overwrites ec before the loop condition
        // reads it.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
#ifdef _WIN32
    remove_tree(path_);
#else
    fs::remove_all(path_, ec);
#endif
}

// A file that cannot be opened reads as an empty string, so a caller cannot tell it from an empty
// file. Binary mode keeps line ends as they are on disk.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void make_cluster_files(const fs::path& data_dir) {
    write_text(data_dir / "PG_VERSION", "15\n");
    fs::create_directories(data_dir / "global");
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        out.push_back(path_text(it->path().filename()));
    }
    // Directory iteration has no defined order; sorting lets a test compare the result with a
    // fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

LogCapture::LogCapture() {
    init_logging(dir_.path());
}

std::string LogCapture::text() const {
    return read_file(dir_.path() / "dbserver.log");
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line)) {
        // Drops the first nine characters, so "12:34:56 ready" becomes "ready"; a line of nine
        // characters or fewer is kept whole.
        out.push_back(line.size() > 9 ? line.substr(9) : line);
    }
    return out;
}

// Answers for a name already known join its queue, which keeps one entry per tool. answer_for
// relies on that: it does not stop at the first match, so a second entry would lose an answer as
// well.
void ScriptedTools::on(const std::string& tool, Answer answer) {
    std::lock_guard lock(mutex_);
    for (auto& [name, answers] : script_) {
        if (name == tool) {
            answers.push_back(std::move(answer));
            return;
        }
    }
    script_.push_back({tool, {std::move(answer)}});
}

void ScriptedTools::on(const std::string& tool, ToolOutput out) {
    on(tool, [out](const ToolCall&) -> Result<ToolOutput> { return out; });
}

Result<ToolOutput> ScriptedTools::run(const std::string& program,
                                      const std::vector<std::string>& args, const EnvAdditions& env,
                                      ToolTimeLimit time_limit) {
    ToolCall call{program, args, env, time_limit};
    Answer answer = answer_for(call);
    // An unscripted tool fails as a program that could not be run, yet the call has already been
    // recorded by answer_for.
    if (!answer) {
        return fail("could not run " + program + ": not scripted");
    }
    // Runs with the mutex released, so an answer may itself call on(), calls() or run() without
    // deadlocking.
    return answer(call);
}

ScriptedTools::Answer ScriptedTools::answer_for(const ToolCall& call) {
    Answer answer;
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    // Only the file name is compared: "/opt/pg/bin/psql" matches a script for "psql", but
    // "psql.exe" does not.
    std::string name = path_text(path_from_text(call.program).filename());
    for (auto& [tool, answers] : script_) {
        if (tool == name && !answers.empty()) {
            answer = answers.front();
            // The last answer stays in the queue. With A and B scripted, three calls get A, B, B.
            if (answers.size() > 1) {
                answers.pop_front();
            }
        }
    }
    return answer;
}

namespace {

// Collects the input until finish(), which hands it to the close callback and then answers with
// the call fixed at the start. finish() moves the input out, so it is meant to be called once.
// Deadlines are ignored because nothing here waits.
class ScriptedFedTool : public FedTool {
  public:
    ScriptedFedTool(std::function<ScriptedTools::Answer(std::string)> close, ToolCall call)
        : close_(std::move(close)), call_(std::move(call)) {}

    Result<std::size_t> write(std::string_view bytes, platform::Deadline) override {
        input_.append(bytes);
        return bytes.size();
    }

    Result<ToolOutput> finish(platform::Deadline) override {
        auto answer = close_(std::move(input_));
        if (!answer) {
            return fail("could not run " + call_.program + ": not scripted");
        }
        return answer(call_);
    }

  private:
    std::function<ScriptedTools::Answer(std::string)> close_;
    ToolCall call_;
    std::string input_;
};

} // namespace

// Starting succeeds even for an unscripted tool; the failure appears at finish(). The callback
// keeps a pointer to this object, so the ScriptedTools must outlive the tool it returns.
Result<std::unique_ptr<FedTool>> ScriptedTools::start_fed(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const EnvAdditions& env) {
    ToolCall call{program, args, env, {}};
    auto close = [this, call](std::string input) {
        {
            // This lock needs its own scope: answer_for takes the same non-recursive mutex, so
            // holding it any longer would deadlock.
            std::lock_guard lock(mutex_);
            fed_inputs_.push_back(std::move(input));
        }
        return answer_for(call);
    };
    return std::unique_ptr<FedTool>(std::make_unique<ScriptedFedTool>(close, call));
}

std::vector<std::string> ScriptedTools::fed_inputs() const {
    std::lock_guard lock(mutex_);
    return fed_inputs_;
}

namespace {

// Handles statements inside write() and leaves the replies in said_ for read() to collect. ended_
// means the session is over, hung_ that it is still there but silent. It holds a reference to the
// ScriptedTools, which must outlive it.
class ScriptedSession : public platform::ChildSession {
  public:
    ScriptedSession(ScriptedTools& tools, ToolCall call) : tools_(tools), call_(std::move(call)) {}

    Status write(const std::string& bytes, platform::Deadline) override {
        if (ended_) {
            return fail("Broken pipe");
        }
        input_ += bytes;
        // Works through whole lines only; a tail without a line feed waits in input_ for the next
        // write. Lines left over after the session has ended are taken out and dropped.
        for (auto end = input_.find('\n'); end != std::string::npos; end = input_.find('\n')) {
            std::string line = input_.substr(0, end);
            input_.erase(0, end + 1);
            if (ended_) {
                continue;
            }
            if (starts_with(line, "\\echo ")) {
                if (!hung_) {
                    said_ += line.substr(6) + "\n";
                }
            } else if (!line.empty() && line.back() == ';') {
                std::string statement = line.substr(0, line.size() - 1);
                if (starts_with(statement, "SET ")) {
                    continue;
                }
                if (starts_with(statement, "PREPARE ")) {
                    auto as = statement.find(" AS ");
                    // For "PREPARE q AS SELECT 1", " AS " is found at 9, so the name is the one
                    // character from 8, "q", and the statement starts at 13, "SELECT 1".
                    prepared_[statement.substr(8, as - 8)] = statement.substr(as + 4);
                    continue;
                }
                if (starts_with(statement, "EXECUTE ")) {
                    auto found = prepared_.find(statement.substr(8));
                    if (found == prepared_.end()) {
                        said_ += "ERROR:  prepared statement does not exist\n";
                        ended_ = true;
                        continue;
                    }
                    statement = found->second;
                }
                auto args = call_.args;
                args.push_back("-c");
                args.push_back(statement);
                // Going through run() records the statement in calls() and takes the next scripted
                // answer. An EXECUTE arrives here as the prepared text, so a script sees the real
                // statement.
                auto r = tools_.run(call_.program, args, call_.env, {});
                if (!r) {
                    hung_ = true; // from now on it says nothing
                } else if (!hung_) {
                    said_ += r->err + r->out;
                }
                // A failed output ends the session; a run error leaves ended_ false, so read()
                // reports a timeout rather than an end. Statements sent to a hung session are
                // still run and recorded, but their output is dropped.
                ended_ = r && !r->ok;
            }
        }
        return {};
    }

    Result<platform::SessionRead> read(platform::Deadline) override {
        using Kind = platform::SessionRead::Kind;
        // Pending output goes out before the end is reported, so an error message is still
        // readable after the statement that ended the session, or after kill().
        if (!said_.empty()) {
            return platform::SessionRead{Kind::Data, std::exchange(said_, {})};
        }
        return platform::SessionRead{ended_ ? Kind::Ended : Kind::TimedOut, {}};
    }

    void kill() override { ended_ = true; }

  private:
    ScriptedTools& tools_;
    ToolCall call_;
    std::string input_;
    std::string said_;
    bool ended_ = false;
    bool hung_ = false;
    std::map<std::string, std::string> prepared_;
};

} // namespace

// Unlike start_fed, this refuses an unscripted program at once, though the attempt is still listed
// in starts(). Nothing is added to calls() until a statement is run.
Result<std::unique_ptr<platform::ChildSession>>
ScriptedTools::start(const std::string& program, const std::vector<std::string>& args,
                     const EnvAdditions& env, platform::ProcessPriority) {
    ToolCall call{program, args, env, {}};
    bool scripted = false;
    {
        std::lock_guard lock(mutex_);
        starts_.push_back(call);
        std::string name = path_text(path_from_text(program).filename());
        for (auto& [tool, answers] : script_) {
            scripted = scripted || (tool == name && !answers.empty());
        }
    }
    if (!scripted) {
        return fail("could not run " + program + ": not scripted");
    }
    return std::unique_ptr<platform::ChildSession>(
        std::make_unique<ScriptedSession>(*this, std::move(call)));
}

std::vector<ToolCall> ScriptedTools::starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

std::vector<ToolCall> ScriptedTools::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Counts runs, session statements and finished fed tools; starting a session does not count.
std::size_t ScriptedTools::count(const std::string& tool) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) {
        n += path_text(path_from_text(c.program).filename()) == tool;
    }
    return n;
}

ToolOutput output(std::string out, std::string err, bool ok) {
    return ToolOutput{std::move(out), std::move(err), ok};
}

void script_sc_queries(ScriptedTools& tools, std::vector<std::string> states) {
    // Shared because answer_for copies the answer for each call: all copies must advance the same
    // queue. `states` must hold at least one entry, since front() is taken without a check.
    auto left = std::make_shared<std::deque<std::string>>(states.begin(), states.end());
    tools.on("sc.exe", [left](const ToolCall& call) -> Result<ToolOutput> {
        // Other verbs return before the queue is touched, so a start or stop between two queries
        // uses up no state.
        if (call.args.empty() || call.args[0] != "query") {
            return output("");
        }
        std::string state = left->front();
        if (left->size() > 1) {
            left->pop_front();
        }
        return output(state);
    });
}

ToolOutput netsh_shown_rules(const std::vector<std::string>& ports, const std::string& remote_ip) {
    if (ports.empty()) {
        return output("\nNo rules match the specified criteria.\n\n", "", false);
    }
    std::string text;
    auto line = [&text](const std::string& label, const std::string& value) {
        // Pads the label so values begin at column 38: "Rule Name:" has 10 characters and gets 28
        // blanks. A label longer than 38 would make the unsigned subtraction wrap.
        text += label + std::string(38 - label.size(), ' ') + value + "\r\n";
    };
    for (const auto& port : ports) {
        text += "\r\n";
        line("Rule Name:", "Tarvik POS DB");
        text += std::string(70, '-') + "\r\n";
        line("Enabled:", "Yes");
        line("Direction:", "In");
        line("Profiles:", "Domain,Private,Public");
        line("Grouping:", "");
        line("LocalIP:", "Any");
        line("RemoteIP:", remote_ip);
        line("Protocol:", "TCP");
        line("LocalPort:", port);
        line("RemotePort:", "Any");
        line("Edge traversal:", "No");
        line("Action:", "Allow");
    }
    return output(text + "Ok.\r\n\r\n");
}

#ifndef _WIN32
bool write_until_killed(const std::function<void(unsigned)>& write) {
    // Static, so successive calls draw different delays from one sequence instead of seeding
    // again.
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay(0, 3000); // microseconds
    pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        for (unsigned i = 0;; ++i) {
            write(i);
        }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaping the child ensures it is gone before the caller looks at what it wrote. True does not
    // promise that a write took place: the delay can be 0, and the kill may come first.
    return ::waitpid(child, &status, 0) == child;
}
#endif

// An existing value is overwritten. An empty value differs by system: Windows removes the
// variable, while setenv keeps it set and empty.
void set_env(const std::string& name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unset_env(const std::string& name) {
#ifdef _WIN32
    _putenv_s(name.c_str(), "");
#else
    ::unsetenv(name.c_str());
#endif
}

} // namespace tarvik::testing
