#include "core/protection/wal_stream.hpp"

#include <map>
#include <system_error>

#include "base/text.hpp"
#include "core/common/database_names.hpp"
#include "core/common/log.hpp"
#include "core/common/pg_client_env.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/far_copy_state.hpp"
#include "core/folders/far_file_copy.hpp"
#include "core/folders/far_ledger.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// How often a running receiver is asked whether it is still wanted.
constexpr std::chrono::milliseconds kWantedCheck{250};
// What is kept of the receiver's output for the reason it ended.
constexpr std::size_t kOutputKept = 4000;

std::vector<std::string> connection_args(std::uint16_t port) {
    return local_login_args(port, kSuperuser, {}, {});
}

// The history of the timeline the server writes on, as the server tells it: the name of the
// segment it writes and, past the first timeline, its history file. None when it cannot say
// (in recovery, say): nothing is set aside then.
std::optional<std::vector<TimelineSpan>> server_chain(ToolRunner& tools, const std::string& psql,
                                                      std::uint16_t port,
                                                      const std::string& password) {
    const std::string statement =
        "SELECT w, CASE WHEN substr(w, 1, 8) <> '00000001' THEN pg_read_file('pg_wal/' || "
        "substr(w, 1, 8) || '.history') END FROM pg_walfile_name(pg_current_wal_lsn()) w";
    auto asked = tools.run(psql, psql_args(port, kSuperuser, kMaintenanceDatabase, statement),
                           pg_client_env(password), std::chrono::milliseconds(60000));
    if (!tool_outcome(asked)) {
        return std::nullopt;
    }
    const std::string& out = asked->out;
    auto bar = out.find('|');
    auto segment = wal_name(trim(out.substr(0, bar)));
    if (!segment || segment->kind != WalFileKind::Segment) {
        return std::nullopt;
    }
    std::map<std::uint32_t, std::string> histories;
    if (bar != std::string::npos) {
        histories[segment->timeline] = out.substr(bar + 1);
    }
    return timeline_spans(segment->timeline, histories);
}

std::string slot_option() {
    return "--slot=" + std::string(kStreamSlot);
}

} // namespace

std::chrono::milliseconds next_stream_retry(std::chrono::milliseconds last,
                                            std::chrono::milliseconds first,
                                            std::chrono::milliseconds longest) {
    if (last < first) {
        return first;
    }
    return last >= longest / 2 ? longest : last * 2;
}

std::vector<std::string> receivewal_args(std::uint16_t port, const fs::path& far_wal) {
    auto args = connection_args(port);
    // Each piece received is flushed at once and reported at once (the slot's position is
    // what the card reads), and the run ends when the connection does: the program starts it
    // again itself.
    for (std::string a :
         {std::string("-D"), path_text(far_wal), slot_option(), std::string("--synchronous"),
          std::string("--status-interval=1"), std::string("--no-loop")}) {
        args.push_back(std::move(a));
    }
    return args;
}

std::vector<std::string> slot_args(std::uint16_t port, bool create) {
    auto args = connection_args(port);
    args.push_back(slot_option());
    if (create) {
        args.push_back("--create-slot");
        args.push_back("--if-not-exists");
    } else {
        args.push_back("--drop-slot");
    }
    return args;
}

namespace {

// Moves each file into `aside` (never deletes one); how many were moved.
std::size_t move_into(const std::vector<fs::path>& files, const fs::path& aside) {
    std::size_t moved = 0;
    for (const auto& file : files) {
        std::error_code e;
        fs::rename(file, aside / file.filename(), e);
        if (e) {
            log_warn("could not move " + path_text(file) + " aside: " + platform::error_text(e));
        } else {
            ++moved;
        }
    }
    return moved;
}

} // namespace

std::size_t set_aside_untrusted_wal(const fs::path& far_wal, const fs::path& ledger_file,
                                    std::uint64_t server_segment,
                                    std::chrono::system_clock::time_point now) {
    auto ledger = far_ledger_snapshot(ledger_file);
    std::vector<fs::path> beyond;
    std::error_code ec;
    for (auto it = fs::directory_iterator(far_wal, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = path_text(it->path().filename());
        auto parsed = wal_name(name);
        if (!parsed ||
            (parsed->kind != WalFileKind::Segment && parsed->kind != WalFileKind::Partial) ||
            parsed->segment <= server_segment) {
            continue;
        }
        if (parsed->kind == WalFileKind::Segment && ledger->wal_file(name) != nullptr) {
            continue;
        }
        beyond.push_back(it->path());
    }
    if (beyond.empty()) {
        return 0;
    }
    const fs::path aside =
        far_wal /
        path_from_text("untrusted-" +
                       base_backup_name(std::chrono::floor<std::chrono::seconds>(now)).substr(5));
    fs::create_directory(aside, ec);
    const std::size_t moved = move_into(beyond, aside);
    log_warn("moved " + std::to_string(moved) + " WAL files of the backup folder into " +
             path_text(aside) +
             ": they lie beyond where the server's log stands and this machine did not write "
             "them, so the stream cannot start after them");
    return moved;
}

std::size_t set_aside_abandoned_wal(const fs::path& far_wal,
                                    const std::vector<TimelineSpan>& chain) {
    std::vector<fs::path> off_chain;
    std::error_code ec;
    for (auto it = fs::directory_iterator(far_wal, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        auto parsed = wal_name(path_text(it->path().filename()));
        std::error_code e;
        if (!parsed ||
            (parsed->kind != WalFileKind::Segment && parsed->kind != WalFileKind::Partial) ||
            !fs::is_regular_file(it->symlink_status(e))) {
            continue;
        }
        // Its last byte must come before the switch off its timeline: the receiver starts
        // after it, on its timeline.
        const std::uint64_t last_byte = (parsed->segment + 1) * kWalSegmentSize - 1;
        if (!on_chain(chain, parsed->timeline, last_byte)) {
            off_chain.push_back(it->path());
        }
    }
    if (off_chain.empty()) {
        return 0;
    }
    const fs::path aside = far_wal / path_from_text(std::string(kAbandonedWalFolder));
    if (auto own = own_folder_in(far_wal, aside); !own) {
        log_warn("the WAL of abandoned timelines could not be set aside: " + own.error());
        return 0;
    }
    const std::size_t moved = move_into(off_chain, aside);
    log_info("moved " + std::to_string(moved) + " WAL files of the backup folder into " +
             path_text(aside) +
             ": they belong to timelines the server's history left (a restore to an earlier "
             "moment), and the stream starts on the server's own timeline");
    return moved;
}

std::string receiver_end_words(std::string_view output) {
    std::string text = trim(repair_utf8(std::string(output)));
    std::string last;
    std::string error;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        std::string line =
            trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!line.empty()) {
            last = line;
            // With --no-loop its very last words are "error: disconnected": the cause is the
            // error before them.
            auto at = line.find("error: ");
            if (at != std::string::npos) {
                std::string words = trim(line.substr(at + 7));
                if (error.empty() || words != "disconnected") {
                    error = std::move(words);
                }
            }
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return error.empty() ? last : error;
}

WalStream::WalStream() = default;

WalStream::~WalStream() {
    stop();
}

std::optional<std::string> WalStream::hindrance(const Settings& settings, bool running,
                                                Archiving archiving) {
    if (!running) {
        return "the server is not running";
    }
    if (archiving != Archiving::On) {
        return "continuous protection is off";
    }
    if (settings.backup_dir.empty()) {
        return "no backup folder is chosen";
    }
    auto far = path_from_text(settings.backup_dir);
    auto seen = far_watch_.read(far, std::chrono::milliseconds(200));
    if (!seen) {
        return "the backup folder " + path_text(far) + " has not answered yet";
    }
    if (!seen->readable) {
        return far_folder_not_there(far);
    }
    return std::nullopt;
}

void WalStream::pass(ToolRunner& tools, const fs::path& pgsql_dir, const Settings& settings,
                     bool running, const std::optional<StreamReading>& reading) {
    const Archiving archiving = archiving_in_conf(path_from_text(settings.data_dir));
    auto why = hindrance(settings, running, archiving);
    const bool far_gone =
        running && archiving == Archiving::On && !settings.backup_dir.empty() && why.has_value();
    Target target{
        path_text(pg_tool_path(pgsql_dir, "pg_receivewal.exe")),
        path_text(pg_tool_path(pgsql_dir, "psql.exe")), settings.port, settings.superuser_password,
        settings.backup_dir.empty() ? fs::path()
                                    : archive_folder(path_from_text(settings.backup_dir))};
    const auto now = Clock::now();

    std::lock_guard lock(mutex_);
    tools_ = &tools;
    if (reading) {
        note(*reading);
        if (reading->current) {
            server_at_ = reading->current;
        }
    }
    if (running) {
        last_server_ = target;
    }
    hindrance_ = why;
    if (far_gone) {
        far_gone_since_ = far_gone_since_.value_or(now);
    } else {
        far_gone_since_.reset();
    }
    if (!why) {
        if (wanted_ != target) {
            // Started at once for a new port or folder; the back-off starts over.
            wanted_ = target;
            retry_ = first_retry_;
            next_try_.reset();
        }
    } else {
        wanted_.reset();
    }
    if (reading) {
        slot_seen_ = reading->slot_exists && !reading->lost();
    }
    if (reading && reading->lost()) {
        // Made again at once, and streamed from at once: what the old slot missed, the far
        // copy of the archive fills.
        remake_slot_ = true;
        retry_ = first_retry_;
        next_try_.reset();
    }
    // The slot held while no receiver of ours runs: one that an earlier run of the program
    // left behind when it ended. Its connection is ended so ours can take the slot.
    if (!why && reading && reading->active && !receiving_) {
        evict_ = true;
    }
    // A slot nobody streams from keeps WAL for nobody: dropped at once when no stream is to
    // run at all (protection paused or off, no far folder), after a while when the far
    // folder is away (it may be back in a minute).
    if (running && why && reading && reading->slot_exists && !reading->active &&
        (!far_gone || (far_gone_since_ && now - *far_gone_since_ >= slot_give_up_))) {
        drop_slot_ = true;
    }
    if (!worker_.joinable()) {
        quit_ = false;
        worker_ = std::thread([this, runner = tools_] { work(*runner); });
    }
    changed_.notify_all();
}

StreamLook WalStream::look(const Settings& settings, bool running,
                           const std::optional<StreamReading>& reading) {
    const Archiving archiving = archiving_in_conf(path_from_text(settings.data_dir));
    auto why = hindrance(settings, running, archiving);
    std::lock_guard lock(mutex_);
    if (reading) {
        note(*reading);
    }
    StreamLook look;
    look.streaming = receiving_ && reading && reading->active && !why;
    looked_streaming_ = look.streaming;
    if (look.streaming) {
        if (last_end_) {
            last_end_.reset();
            log_cleared("wal stream", "the stream to the backup folder runs again");
        }
        if (reading->flushed) {
            look.up_to = moments_.reached(*reading->flushed);
        }
        return look;
    }
    if (!running || archiving != Archiving::On || settings.backup_dir.empty()) {
        return look; // the card says so elsewhere, or there is nothing to stream to
    }
    const std::string archive_goes_on =
        " Archiving still protects the shop: each minute's log reaches the backup folder by copy.";
    if (why) {
        look.note = "Nothing streams to the backup folder now: " + *why + archive_goes_on;
    } else if (last_end_) {
        look.note = "Streaming to the backup folder stopped (" + *last_end_ +
                    "); it is tried again shortly." + archive_goes_on;
    }
    return look;
}

void WalStream::note(const StreamReading& reading) {
    if (reading.current && reading.read_at > last_noted_) {
        moments_.note(reading.read_at, *reading.current);
        last_noted_ = reading.read_at;
    }
}

bool WalStream::following() const {
    std::lock_guard lock(mutex_);
    return looked_streaming_ && receiving_;
}

std::optional<std::chrono::system_clock::time_point>
WalStream::follow(const StreamReading& reading) {
    std::lock_guard lock(mutex_);
    note(reading);
    if (!looked_streaming_ || !receiving_ || !reading.active || !reading.flushed) {
        return std::nullopt;
    }
    return moments_.reached(*reading.flushed);
}

void WalStream::stop() {
    std::thread worker;
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        looked_streaming_ = false;
        wanted_.reset();
        worker = std::move(worker_);
    }
    changed_.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

bool WalStream::receiving() const {
    std::lock_guard lock(mutex_);
    return receiving_;
}

int WalStream::starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

bool WalStream::still_wanted(const Target& target) {
    std::lock_guard lock(mutex_);
    return !quit_ && wanted_ == target && !remake_slot_;
}

Status WalStream::run_slot_tool(ToolRunner& tools, const Target& target, const char* what) {
    bool create = std::string_view(what) == "create";
    return tool_outcome(tools.run(target.program, slot_args(target.port, create),
                                  pg_client_env(target.password),
                                  std::chrono::milliseconds(60000)));
}

std::string WalStream::run_receiver(ToolRunner& tools, const Target& target) {
    // The far folder's own wal folder, never the far folder itself (a vanished share is not
    // made again as a plain local folder), and never a link in its place.
    if (auto own = own_folder_in(target.far_wal.parent_path(), target.far_wal); !own) {
        return own.error();
    }
    bool slot_there = false;
    std::optional<std::uint64_t> server_at;
    fs::path ledger_file;
    {
        std::lock_guard lock(mutex_);
        slot_there = slot_seen_;
        server_at = server_at_;
        ledger_file = ledger_file_;
    }
    // It starts after the highest segment it finds, on that one's timeline: the WAL of
    // timelines the server's history left goes aside first.
    if (auto chain = server_chain(tools, target.psql, target.port, target.password)) {
        set_aside_abandoned_wal(target.far_wal, *chain);
    }
    // What it starts after must be the server's WAL: names beyond it are set aside.
    if (server_at) {
        set_aside_untrusted_wal(target.far_wal, ledger_file, wal_segment_of(*server_at),
                                std::chrono::system_clock::now());
    }
    if (!slot_there) {
        if (auto made = run_slot_tool(tools, target, "create"); !made) {
            return "its replication slot could not be made: " + made.error();
        }
    }
    // Below the normal priority: the server the tills write to always comes first; the
    // receiver needs little, and keeps up even on a busy machine.
    auto child = tools.start(target.program, receivewal_args(target.port, target.far_wal),
                             pg_client_env(target.password), platform::ProcessPriority::Background);
    if (!child) {
        return child.error();
    }
    std::string said;
    for (;;) {
        auto got = (*child)->read(Clock::now() + kWantedCheck);
        if (!got) {
            (*child)->kill();
            return got.error();
        }
        if (got->kind == platform::SessionRead::Kind::Ended) {
            break;
        }
        if (got->kind == platform::SessionRead::Kind::Data) {
            said += got->bytes;
            if (said.size() > kOutputKept) {
                said.erase(0, said.size() - kOutputKept);
            }
        }
        if (!still_wanted(target)) {
            (*child)->kill();
            return "stopped";
        }
    }
    child->reset(); // waited for
    auto words = receiver_end_words(said);
    return words.empty() ? "pg_receivewal ended without a word" : words;
}

void WalStream::work(ToolRunner& tools) {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        if ((drop_slot_ || remake_slot_) && last_server_) {
            Target server = *last_server_;
            bool remake = remake_slot_;
            drop_slot_ = false;
            remake_slot_ = false;
            slot_seen_ = false;
            lock.unlock();
            auto dropped = run_slot_tool(tools, server, "drop");
            if (dropped) {
                log_info(remake ? "the stream's replication slot was given up by the server; it "
                                  "is made again and the far copy of the archive fills the gap"
                                : "the stream's replication slot was dropped: nothing streams "
                                  "to the backup folder");
            } else {
                log_warn("the stream's replication slot could not be dropped: " + dropped.error());
            }
            lock.lock();
            continue;
        }
        if ((evict_ || switch_wal_) && last_server_) {
            Target server = *last_server_;
            const bool evict = evict_;
            evict_ = false;
            switch_wal_ = evict ? switch_wal_ : false;
            lock.unlock();
            const std::string statement =
                evict ? "SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots "
                        "WHERE slot_name = " +
                            sql_literal(kStreamSlot) + " AND active_pid IS NOT NULL"
                      : std::string("SELECT pg_switch_wal()");
            auto asked = tool_outcome(
                tools.run(server.psql, psql_args(server.port, kSuperuser, "postgres", statement),
                          pg_client_env(server.password), std::chrono::milliseconds(60000)));
            if (!asked) {
                log_warn(std::string(evict ? "the receiver holding the stream's slot could not "
                                             "be ended: "
                                           : "the server could not be asked to end its WAL "
                                             "segment for the stream: ") +
                         asked.error());
            } else if (!evict) {
                log_info("the backup folder's newest WAL segment is older than the server "
                         "keeps; the server ended its segment so the stream can start after "
                         "the next archived one");
            }
            lock.lock();
            continue;
        }
        if (!wanted_) {
            changed_.wait(lock);
            continue;
        }
        if (next_try_ && Clock::now() < *next_try_) {
            changed_.wait_until(lock, *next_try_);
            continue;
        }
        Target target = *wanted_;
        receiving_ = true;
        ++starts_;
        lock.unlock();
        const auto started = Clock::now();
        std::string why = run_receiver(tools, target);
        lock.lock();
        receiving_ = false;
        if (quit_ || wanted_ != target || remake_slot_) {
            continue; // ended on purpose: started again as soon as it is wanted
        }
        if (Clock::now() - started >= kStreamSteadyRun) {
            retry_ = first_retry_;
        }
        switch_wal_ = why.find("has already been removed") != std::string::npos;
        last_end_ = why;
        next_try_ = Clock::now() + retry_;
        log_warn_while("wal stream", "the stream to the backup folder ended: " + why);
        retry_ = next_stream_retry(retry_, first_retry_, longest_retry_);
    }
}

} // namespace tarvik
