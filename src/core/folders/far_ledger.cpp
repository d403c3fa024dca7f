/*
 * Keeps a record of base backups and WAL files, with the digests and positions that identify them,
 * in one JSON file. Reading is strict: one entry the program would not write fails the whole
 * ledger. Snapshots and changes share a process-wide cache under one mutex, used only while the
 * file's size and write time still match. change_far_ledger wraps edits in a read, a change and a
 * replacement of the file. The last functions gather a base backup's entry from its own files.
 */
#include "core/folders/far_ledger.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "core/common/file_replace.hpp"
#include "core/folders/archive_names.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_seconds;

constexpr std::size_t kChunk = std::size_t{1} << 20;

// The high and low 32 bits in hex without padding, the way PostgreSQL prints a position:
// 0x16B374D48 becomes "1/6B374D48".
std::string lsn_text(std::uint64_t lsn) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%X/%X", static_cast<unsigned>(lsn >> 32),
                  static_cast<unsigned>(lsn & 0xffffffffu));
    return buf;
}

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// UTC seconds the clock can hold, as the ledger spells them.
std::optional<sys_seconds> seconds_of(const Json* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    auto count = value->as_int();
    using namespace std::chrono;
    constexpr std::int64_t kLimit = 253402300799; // 9999-12-31T23:59:59Z
    if (!count || *count < 0 || *count > kLimit) {
        return std::nullopt;
    }
    return sys_seconds(seconds(*count));
}

Json seconds_json(sys_seconds when) {
    return Json(static_cast<std::int64_t>(when.time_since_epoch().count()));
}

Result<LedgerBase> base_of(const Json& item) {
    if (!item.is_object()) {
        return fail("a base backup's entry is not an object");
    }
    // Gives null for a missing key and for a value of another type, so one test below covers both.
    auto text = [&](std::string_view key) -> const std::string* {
        const Json* v = item.find(key);
        return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
    };
    LedgerBase base;
    const std::string* name = text("name");
    const std::string* sha = text("manifest_sha256");
    const std::string* start = text("start");
    const std::string* end = text("end");
    const Json* id = item.find("system_identifier");
    const Json* timeline = item.find("timeline");
    auto ended = seconds_of(item.find("ended"));
    // Exactly seven members, so an entry with an extra key fails too. The timeline must lie
    // between 1 and 0xffffffff, so the cast to 32 bits below loses nothing.
    if (name == nullptr || !base_backup_stamp(*name) || sha == nullptr || !is_sha256_hex(*sha) ||
        start == nullptr || end == nullptr || id == nullptr || !id->as_uint() ||
        timeline == nullptr || !timeline->as_uint() || *timeline->as_uint() == 0 ||
        *timeline->as_uint() > 0xffffffffu || !ended || item.members().size() != 7) {
        return fail("a base backup's entry is not one the program writes");
    }
    auto start_lsn = parse_lsn(*start);
    auto end_lsn = parse_lsn(*end);
    if (!start_lsn || !end_lsn) {
        return fail("a base backup's entry holds a WAL position that does not read");
    }
    base.name = *name;
    base.manifest_sha256 = *sha;
    base.system_identifier = *id->as_uint();
    base.timeline = static_cast<std::uint32_t>(*timeline->as_uint());
    base.start_lsn = *start_lsn;
    base.end_lsn = *end_lsn;
    base.ended = *ended;
    return base;
}

// An entry is an array of four, told apart by position: name, size, SHA-256 and archive time, as
// far_ledger_text writes them. Partial segments are refused.
Result<LedgerWal> wal_of(const Json& item) {
    const auto& parts = item.items();
    if (!item.is_array() || parts.size() != 4 || !parts[0].is_string() || !parts[2].is_string()) {
        return fail("a WAL file's entry is not one the program writes");
    }
    auto name = wal_name(parts[0].as_string());
    auto size = parts[1].as_uint();
    auto archived = seconds_of(&parts[3]);
    if (!name || name->kind == WalFileKind::Partial || !size ||
        !is_sha256_hex(parts[2].as_string()) || !archived) {
        return fail("a WAL file's entry is not one the program writes");
    }
    return LedgerWal{parts[0].as_string(), *size, parts[2].as_string(), *archived};
}

// The mutex is not recursive, so a function that holds it must not call another that takes it.
// change_far_ledger therefore replaces the file itself and does not go through write_far_ledger.
std::mutex& ledger_mutex() {
    static std::mutex m;
    return m;
}

// What the process last read or wrote, and the file as it stood then.
struct Cached {
    fs::path file;
    std::uintmax_t size = 0;
    fs::file_time_type written{};
    std::shared_ptr<const FarLedger> ledger;
};
Cached& cache() {
    static Cached c;
    return c;
}

std::optional<std::pair<std::uintmax_t, fs::file_time_type>> file_mark(const fs::path& file) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec) {
        return std::nullopt;
    }
    auto written = fs::last_write_time(file, ec);
    if (ec) {
        return std::nullopt;
    }
    return std::make_pair(size, written);
}

// Under ledger_mutex.
void remember(const fs::path& file, std::shared_ptr<const FarLedger> ledger) {
    // Taken after the file was replaced, so it describes the new file and not the old one. When
    // size or write time cannot be read, the ledger is dropped and the next call goes to the disk.
    auto mark = file_mark(file);
    Cached& c = cache();
    c.file = file;
    c.size = mark ? mark->first : 0;
    c.written = mark ? mark->second : fs::file_time_type{};
    c.ledger = mark ? std::move(ledger) : nullptr;
}

} // namespace

fs::path far_ledger_path(const fs::path& app_folder) {
    return app_folder / std::string(kFarLedgerFile);
}

const LedgerBase* FarLedger::base(std::string_view name) const {
    for (const auto& b : bases) {
        if (b.name == name) {
            return &b;
        }
    }
    return nullptr;
}

// A binary search, so `wal` must be sorted by name; add_wal keeps it so and parse_far_ledger
// refuses a file where it is not. The pointer lasts only until the list changes.
const LedgerWal* FarLedger::wal_file(std::string_view name) const {
    auto it = std::lower_bound(wal.begin(), wal.end(), name,
                               [](const LedgerWal& w, std::string_view n) { return w.name < n; });
    return it != wal.end() && it->name == name ? &*it : nullptr;
}

// An entry of the same name is replaced and the new one goes to the end. Without the removal a
// base could be written twice, and parse_far_ledger would then refuse the file.
void FarLedger::add_base(LedgerBase base) {
    remove_base(base.name);
    bases.push_back(std::move(base));
}

// Finds the first name not below the new one: an equal name is overwritten in place, otherwise the
// new file goes in before it. With 02 and 04 held, 03 lands between them.
void FarLedger::add_wal(LedgerWal file) {
    auto it = std::lower_bound(wal.begin(), wal.end(), file.name,
                               [](const LedgerWal& w, const std::string& n) { return w.name < n; });
    if (it != wal.end() && it->name == file.name) {
        *it = std::move(file);
    } else {
        wal.insert(it, std::move(file));
    }
}

void FarLedger::remove_base(std::string_view name) {
    std::erase_if(bases, [&](const LedgerBase& b) { return b.name == name; });
}

void FarLedger::remove_wal(std::string_view name) {
    auto it = std::lower_bound(wal.begin(), wal.end(), name,
                               [](const LedgerWal& w, std::string_view n) { return w.name < n; });
    if (it != wal.end() && it->name == name) {
        wal.erase(it);
    }
}

// An empty ledger becomes {"ledger":1,"bases":[],"wal":[]} and a line break. The member names,
// their number and the order of a WAL entry's parts must match what base_of and wal_of accept, or
// the program could not read its own file.
std::string far_ledger_text(const FarLedger& ledger) {
    // Written by hand rather than through a Json tree: a week of WAL is thousands of entries.
    std::string out = "{\"ledger\":1,\"bases\":[";
    bool first = true;
    for (const auto& b : ledger.bases) {
        out += first ? "\n" : ",\n";
        first = false;
        out += Json::object({{"name", b.name},
                             {"manifest_sha256", b.manifest_sha256},
                             {"system_identifier", Json(b.system_identifier)},
                             {"timeline", Json(static_cast<std::uint64_t>(b.timeline))},
                             {"start", lsn_text(b.start_lsn)},
                             {"end", lsn_text(b.end_lsn)},
                             {"ended", seconds_json(b.ended)}})
                   .dump();
    }
    out += "],\"wal\":[";
    first = true;
    for (const auto& w : ledger.wal) {
        out += first ? "\n" : ",\n";
        first = false;
        out += "[" + json_quote(w.name) + "," + std::to_string(w.size) + "," +
               json_quote(w.sha256) + "," + std::to_string(w.archived.time_since_epoch().count()) +
               "]";
    }
    out += "]}\n";
    return out;
}

Result<FarLedger> parse_far_ledger(std::string_view text) {
    if (text.size() > kFarLedgerLimit) {
        return fail("the ledger is longer than any the program writes");
    }
    auto json = parse_json(text);
    if (!json) {
        return fail("the ledger does not read: " + json.error());
    }
    const Json* version = json->find("ledger");
    const Json* bases = json->find("bases");
    const Json* wal = json->find("wal");
    // Version 1 and exactly three members: a ledger with anything added is refused, since reading
    // it in part and writing it back would lose the addition.
    if (!json->is_object() || version == nullptr || version->as_uint() != 1u || bases == nullptr ||
        !bases->is_array() || wal == nullptr || !wal->is_array() || json->members().size() != 3) {
        return fail("the file is not a ledger the program writes");
    }
    FarLedger ledger;
    for (const auto& item : bases->items()) {
        auto base = base_of(item);
        if (!base) {
            return fail(base.error());
        }
        if (ledger.base(base->name) != nullptr) {
            return fail("the ledger names " + base->name + " twice");
        }
        ledger.bases.push_back(std::move(*base));
    }
    ledger.wal.reserve(wal->items().size());
    for (const auto& item : wal->items()) {
        auto file = wal_of(item);
        if (!file) {
            return fail(file.error());
        }
        // Equal names fail here as well as falling ones, so the list ends up sorted and without
        // doubles, as the binary searches need.
        if (!ledger.wal.empty() && ledger.wal.back().name >= file->name) {
            return fail("the ledger's WAL files are not in order");
        }
        ledger.wal.push_back(std::move(*file));
    }
    return ledger;
}

// Has three outcomes: a ledger, an empty optional when there is no file, and a failure when
// something is there that does not read. change_far_ledger starts from an empty ledger only in the
// second case.
Result<std::optional<FarLedger>> read_far_ledger(const fs::path& file) {
    std::error_code ec;
    // Does not follow a link, so a link in the ledger's place ends at the plain-file test below,
    // whatever it points to.
    auto status = fs::symlink_status(file, ec);
    if (ec || !fs::exists(status)) {
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return fail(path_text(file) + ": " + platform::error_text(ec));
        }
        return std::optional<FarLedger>{};
    }
    if (!fs::is_regular_file(status)) {
        return fail(path_text(file) + " is not a plain file");
    }
    auto size = fs::file_size(file, ec);
    if (ec) {
        return fail(path_text(file) + ": " + platform::error_text(ec));
    }
    if (size > kFarLedgerLimit) {
        return fail(path_text(file) + " is longer than any ledger the program writes");
    }
    std::ifstream in(file, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Exactly `size` bytes are asked for, so a file that shrank since it was measured fails here.
    if (!in || static_cast<std::uintmax_t>(in.gcount()) != size) {
        return fail(path_text(file) + " could not be read whole");
    }
    auto ledger = parse_far_ledger(text);
    if (!ledger) {
        return fail(path_text(file) + ": " + ledger.error());
    }
    return std::optional<FarLedger>(std::move(*ledger));
}

// A missing or unreadable ledger comes back as an empty one, so the caller cannot tell these cases
// apart; that empty one is not cached. The shared pointer keeps a ledger alive for its holder
// after the cache has moved on.
std::shared_ptr<const FarLedger> far_ledger_snapshot(const fs::path& file) {
    std::lock_guard lock(ledger_mutex());
    Cached& c = cache();
    auto mark = file_mark(file);
    if (c.ledger && c.file == file && mark && mark->first == c.size && mark->second == c.written) {
        return c.ledger;
    }
    auto read = read_far_ledger(file);
    auto ledger =
        std::make_shared<const FarLedger>(read && *read ? std::move(**read) : FarLedger{});
    if (read && *read) {
        remember(file, ledger);
    }
    return ledger;
}

Status write_far_ledger(const fs::path& file, const FarLedger& ledger) {
    std::lock_guard lock(ledger_mutex());
    auto written = replace_file(file, far_ledger_text(ledger), platform::FileAccess::ProgramOnly);
    if (written) {
        remember(file, std::make_shared<const FarLedger>(ledger));
    }
    return written;
}

// `change` runs under the mutex, so it must not call far_ledger_snapshot or the writers here: the
// thread would wait for itself. Holding the lock from the read to the replacement keeps two
// threads from losing each other's edits.
Status change_far_ledger(const fs::path& file, const std::function<void(FarLedger&)>& change) {
    std::lock_guard lock(ledger_mutex());
    FarLedger ledger;
    Cached& c = cache();
    auto mark = file_mark(file);
    if (c.ledger && c.file == file && mark && mark->first == c.size && mark->second == c.written) {
        // A copy, because snapshot holders share the cached ledger; if the write fails, the cache
        // is still as it was.
        ledger = *c.ledger;
    } else {
        auto read = read_far_ledger(file);
        if (!read) {
            // Stops before anything is written: a ledger that does not read stays on the disk and
            // is not replaced by one holding just this change.
            return fail(read.error());
        }
        if (*read) {
            ledger = std::move(**read);
        }
    }
    change(ledger);
    auto written = replace_file(file, far_ledger_text(ledger), platform::FileAccess::ProgramOnly);
    if (written) {
        remember(file, std::make_shared<const FarLedger>(std::move(ledger)));
    }
    return written;
}

Result<std::string> file_sha256(const fs::path& file, std::uintmax_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return fail(path_text(file) + " could not be opened");
    }
    Sha256 sha;
    std::vector<char> buffer(kChunk);
    std::uintmax_t total = 0;
    for (;;) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        auto got = static_cast<std::size_t>(in.gcount());
        if (in.bad()) {
            return fail(path_text(file) + " could not be read");
        }
        total += got;
        // Counted as the bytes arrive, so a file that grows during the read is stopped too.
        // Exactly `limit` bytes still pass.
        if (total > limit) {
            return fail(path_text(file) + " is longer than it can be");
        }
        sha.update(std::string_view(buffer.data(), got));
        if (in.eof()) {
            break;
        }
    }
    return sha.hex_digest();
}

// The identifier is the first eight bytes of pg_control, put together from the last to the first,
// so as little-endian: bytes 01 02 and six zeros give 0x0201, or 513.
std::optional<std::uint64_t> cluster_system_identifier(const fs::path& cluster) {
    std::ifstream in(cluster / "global" / "pg_control", std::ios::binary);
    unsigned char bytes[8];
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
        return std::nullopt;
    }
    std::uint64_t id = 0;
    for (int i = 7; i >= 0; --i) {
        id = (id << 8) | bytes[i];
    }
    return id;
}

// Reads the line for `which` from a backup label. "START WAL LOCATION: 0/2000028 (file
// 000000010000000000000002)" gives position 0x2000028 on timeline 1. The first line with that key
// decides: if it is malformed, later ones are not tried.
std::optional<WalLocation> label_wal_location(std::string_view text, std::string_view which) {
    const std::string key = std::string(which) + " WAL LOCATION: ";
    for (auto piece : split_lines(text)) {
        std::string line = trim(piece);
        if (!starts_with(line, key)) {
            continue;
        }
        auto rest = std::string_view(line).substr(key.size());
        auto lsn = parse_lsn(rest.substr(0, rest.find(' ')));
        auto open = rest.find("(file ");
        // 6 is the length of "(file ", 24 that of a segment name and 1 the closing bracket, so
        // nothing may follow the bracket.
        if (!lsn || open == std::string_view::npos || rest.size() != open + 6 + 24 + 1 ||
            rest.back() != ')') {
            return std::nullopt;
        }
        auto file = wal_name(rest.substr(open + 6, 24));
        // The line states the place twice; the segment in the file name must be the one that holds
        // the position.
        if (!file || file->kind != WalFileKind::Segment || file->segment != wal_segment_of(*lsn)) {
            return std::nullopt;
        }
        return WalLocation{*lsn, file->timeline};
    }
    return std::nullopt;
}

// Builds the ledger entry of a finished base backup. The manifest, pg_control and the label's
// START line are required, and lacking one is a failure. The backup history file in `wal_folder`
// is optional: without it `end_lsn` is not set here and the end time is `ended_otherwise`.
Result<LedgerBase> ledger_entry_for(const fs::path& base, const fs::path& wal_folder,
                                    sys_seconds ended_otherwise) {
    constexpr std::uintmax_t kLabelLimit = 64 * 1024;
    constexpr std::uintmax_t kManifestLimit = 256ull * 1024 * 1024;
    auto small_text = [&](const fs::path& file) -> std::optional<std::string> {
        std::error_code ec;
        auto size = fs::file_size(file, ec);
        if (ec || size > kLabelLimit) {
            return std::nullopt;
        }
        std::ifstream in(file, std::ios::binary);
        std::string text(static_cast<std::size_t>(size), '\0');
        if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
            return std::nullopt;
        }
        return text;
    };
    LedgerBase entry;
    entry.name = path_text(base.filename());
    auto sha = file_sha256(base / "backup_manifest", kManifestLimit);
    if (!sha) {
        return fail(sha.error());
    }
    entry.manifest_sha256 = *sha;
    auto id = cluster_system_identifier(base);
    if (!id) {
        return fail(path_text(base / "global" / "pg_control") + " does not read");
    }
    entry.system_identifier = *id;
    auto label = small_text(base / "backup_label");
    auto start = label ? label_wal_location(*label, "START") : std::nullopt;
    if (!start) {
        return fail(path_text(base / "backup_label") + " does not say where its WAL starts");
    }
    entry.timeline = start->timeline;
    entry.start_lsn = start->lsn;
    entry.ended = ended_otherwise;
    char offset[24];
    // The history file is named after the start segment and the offset within it. With 16 MB
    // segments, a start at 0/2000028 on timeline 1 gives 000000010000000000000002.00000028.backup.
    std::snprintf(offset, sizeof offset, ".%08X.backup",
                  static_cast<unsigned>(start->lsn % kWalSegmentSize));
    const fs::path history =
        wal_folder / (wal_segment_name(start->timeline, wal_segment_of(start->lsn)) + offset);
    if (auto text = small_text(history)) {
        // A stop before the start cannot belong to this backup, so it is passed over and the time
        // of that file is not used either.
        if (auto stop = label_wal_location(*text, "STOP"); stop && stop->lsn >= start->lsn) {
            entry.end_lsn = stop->lsn;
            std::error_code ec;
            auto when = fs::last_write_time(history, ec);
            // The file's time is taken only between 1970 and `ended_otherwise`, so it can move the
            // end earlier but not later, and seconds_of, which refuses negative counts, can read
            // it back. It is cut to whole seconds, as the ledger stores them.
            if (!ec && when >= fs::file_time_type::clock::from_sys(sys_seconds{}) &&
                when <= fs::file_time_type::clock::from_sys(ended_otherwise)) {
                entry.ended = std::chrono::floor<std::chrono::seconds>(
                    fs::file_time_type::clock::to_sys(when));
            }
        }
    }
    return entry;
}

} // namespace tarvik
