// The kept counting session reads psql's output up to the marker it asked psql to echo. Here
// psql answers with any bytes, in pieces of any size, then echoes the marker on its own line:
// the session must always find that answer (never wait for one that came).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/server/client_count_session.hpp"

namespace {

using namespace tarvik;

class AnsweringSession : public platform::ChildSession {
  public:
    AnsweringSession(std::string_view answer, std::string_view cuts)
        : answer_(answer), cuts_(cuts) {}

    Status write(const std::string& bytes, platform::Deadline) override {
        // "\echo MARKER" is the last line of every exchange; the first answers with a count.
        auto at = bytes.rfind("\\echo ");
        if (at == std::string::npos) {
            return {};
        }
        std::string marker = bytes.substr(at + 6);
        pending_ += (first_ ? std::string("1\n") : answer_) + marker;
        first_ = false;
        return {};
    }

    Result<platform::SessionRead> read(platform::Deadline) override {
        using Kind = platform::SessionRead::Kind;
        if (pending_.empty()) {
            return platform::SessionRead{Kind::TimedOut, {}};
        }
        std::size_t n = pending_.size();
        if (!cuts_.empty()) {
            n = std::min<std::size_t>(n, 1 + static_cast<unsigned char>(cuts_.front()));
            cuts_.remove_prefix(1);
        }
        std::string piece = pending_.substr(0, n);
        pending_.erase(0, n);
        return platform::SessionRead{Kind::Data, piece};
    }

    void kill() override {}

  private:
    std::string answer_;
    std::string_view cuts_;
    std::string pending_;
    bool first_ = true;
};

class AnsweringTools : public ToolRunner {
  public:
    AnsweringTools(std::string_view answer, std::string_view cuts) : answer_(answer), cuts_(cuts) {}
    Result<ToolOutput> run(const std::string&, const std::vector<std::string>&, const EnvAdditions&,
                           ToolTimeLimit) override {
        return fail("not here");
    }
    Result<std::unique_ptr<platform::ChildSession>> start(const std::string&,
                                                          const std::vector<std::string>&,
                                                          const EnvAdditions&,
                                                          platform::ProcessPriority) override {
        return std::unique_ptr<platform::ChildSession>(
            std::make_unique<AnsweringSession>(answer_, cuts_));
    }

  private:
    std::string_view answer_;
    std::string_view cuts_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first byte says how much of the rest is psql's answer; what follows cuts it up.
    std::size_t answer_size = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
    input.remove_prefix(input.empty() ? 0 : 1);
    std::string_view answer = input.substr(0, answer_size);
    std::string_view cuts = input.substr(answer.size());
    // psql ends an answer with a line break before the echo.
    std::string answer_line = std::string(answer) + "\n";

    AnsweringTools tools(answer_line, cuts);
    ClientCountSession counter;
    counter.set_limit(std::chrono::milliseconds(50));
    if (counter.count(tools, "/opt/pgsql", 5432, "pw") != 1u) {
        std::abort();
    }
    auto kept = counter.count_kept("/opt/pgsql", 5432, "pw");
    if (kept.kind != ClientCountSession::KeptAnswer::Kind::Answered) {
        std::abort();
    }
    return 0;
}
