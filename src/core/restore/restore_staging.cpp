/*
 * Gathers what a restore to a moment needs into staging folders and checks it there. stage_restore
 * clears leftovers, then runs stage_files as a job with a deadline: the base backup is copied
 * whole, and the plan's files are fetched from the far folder only where the local archive lacks
 * them. The copied base must then pass pg_verifybackup and, when the server's identifier is known,
 * carry the same one. The failures stage_restore meets in copying or checking remove both staging
 * folders before they are returned.
 */
#include "core/restore/restore_staging.hpp"

#include <fstream>
#include <system_error>

#include "base/text.hpp"
#include "core/common/owned_folders.hpp"
#include "core/folders/archive_names.hpp"
#include "core/folders/backup_folders.hpp"
#include "core/folders/backup_limits.hpp"
#include "core/folders/far_file_copy.hpp"
#include "core/server/server_config.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// A write the system never returns from is waited for this much past the deadline.
constexpr std::chrono::seconds kStuckWriteGrace{30};

// `top`: the staging folder the copy lands in; no folder below it may be a link.
Status copy_file_within(const fs::path& from, const fs::path& to, const fs::path& top,
                        const CopyLimit& limit) {
    auto writer = open_file_writer(to, top);
    if (!writer) {
        return fail(path_text(to) + ": " + writer.error());
    }
    auto copied = copy_in_chunks(from, **writer, limit);
    // The writer is let go before the file is flushed by its path, and before a failed copy
    // returns.
    writer->reset();
    if (!copied) {
        return copied;
    }
    if (auto flushed = platform::flush_file(to); !flushed) {
        return fail(path_text(to) + ": " + flushed.error());
    }
    return {};
}

// The base backup's tree; a link or any other kind of entry is refused (pg_basebackup -Fp of
// a cluster without tablespaces makes none).
Status copy_tree_within(const fs::path& from, const fs::path& to, const CopyLimit& limit,
                        const StagingInputs& in, bool far) {
    std::error_code ec;
    // Only the last folder of the path is made, so the parent must exist; each level of the tree
    // makes its own before its entries are copied.
    fs::create_directory(to, ec);
    if (ec) {
        return fail(path_text(to) + ": " + platform::error_text(ec));
    }
    fs::directory_iterator it(from, ec);
    // A listing error ends the loop just as the last entry does. It stays in ec and is checked
    // after the loop; without that, a half-listed folder would count as copied. The entry's own
    // type check uses type_ec to leave ec alone.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path target = to / it->path().filename();
        std::error_code type_ec;
        // The link itself is looked at, not its target, so a link to a file or folder ends up in
        // the refusing branch.
        auto status = it->symlink_status(type_ec);
        if (type_ec) {
            return fail(path_text(it->path()) + ": " + platform::error_text(type_ec));
        }
        if (fs::is_directory(status)) {
            if (auto copied = copy_tree_within(it->path(), target, limit, in, far); !copied) {
                return copied;
            }
        } else if (fs::is_regular_file(status)) {
            if (auto copied = copy_file_within(it->path(), target, in.base_target, limit);
                !copied) {
                return copied;
            }
            // Only copies from the far folder are compared file by file here; the staged base as a
            // whole, local or far, goes through pg_verifybackup later.
            if (far) {
                if (auto same = in.check(target, in.expected(it->path())); !same) {
                    return fail(path_text(it->path()) + ": " + same.error());
                }
            }
        } else {
            return fail(path_text(it->path()) + " is neither a file nor a folder");
        }
    }
    if (ec) {
        return fail(path_text(from) + ": " + platform::error_text(ec));
    }
    return {};
}

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

Status stage_files(const StagingInputs& in, const PointInTimePlan& plan, const CopyLimit& limit) {
    bool far_base = plan.base.place == ArchivePlace::Far;
    if (auto base = copy_tree_within(plan.base.path, in.base_target, limit, in, far_base); !base) {
        return base;
    }
    const fs::path local_wal = archive_folder(in.local_folder);
    std::error_code ec;
    for (const auto& file : plan.files) {
        const fs::path name = path_from_text(file.name);
        // Files present in the local archive stay where they are. The staging folder therefore
        // holds only what came from the far folder, and is not made when nothing is missing.
        if (regular_file(local_wal / name)) {
            continue;
        }
        const fs::path far_file =
            in.far_folder ? archive_folder(*in.far_folder) / name : fs::path();
        if (!in.far_folder || !regular_file(far_file)) {
            return fail(file.name + " is no longer in the local or the far backup folder.");
        }
        // With the local backup folder lost it comes back as the install makes it: each
        // folder closed to other accounts from the moment it exists.
        if (!fs::is_directory(in.wal_target, ec)) {
            if (auto made = make_folders(in.wal_target, platform::FolderAccess::Server); !made) {
                return made;
            }
        }
        // The copy gets its real name only after it was written, flushed and checked. Under that
        // name there is never a half-written file, only a ".part" one.
        fs::path part = in.wal_target / name;
        part += ".part";
        if (auto copied = copy_file_within(far_file, part, in.wal_target, limit); !copied) {
            return copied;
        }
        if (auto same = in.check(part, in.expected(far_file)); !same) {
            return fail(path_text(far_file) + ": " + same.error());
        }
        if (auto renamed = platform::rename_replacing(part, in.wal_target / name); !renamed) {
            return fail(path_text(in.wal_target / name) + ": " + renamed.error());
        }
    }
    return {};
}

std::string hex_id(std::uint64_t id) {
    return std::to_string(id);
}

} // namespace

fs::path staged_wal_folder(const fs::path& local_folder) {
    return local_folder / "wal-staged";
}

std::optional<std::uint64_t> read_system_identifier(const fs::path& data_dir) {
    std::ifstream in(data_dir / "global" / "pg_control", std::ios::binary);
    // The system identifier is the first field of pg_control, eight bytes long. A missing or
    // shorter file gives no identifier.
    unsigned char bytes[8] = {};
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
        return std::nullopt;
    }
    // The file is written in the machine's own order, little-endian on every machine served.
    std::uint64_t id = 0;
    // Starts at the last byte, the most significant one: the bytes 01 02 followed by six zeros
    // give 0x0201, which is 513.
    for (int i = 7; i >= 0; --i) {
        id = id << 8 | bytes[i];
    }
    return id;
}

void remove_staged(const StagingInputs& in) {
    (void)platform::remove_tree(in.base_target);
    (void)platform::remove_tree(in.wal_target);
}

Status stage_restore(ToolRunner& tools, const StagingInputs& in, const PointInTimePlan& plan) {
    std::error_code ec;
    // Copying into an existing folder is not an error, so files of an earlier attempt would mix
    // with the new base backup if they were not removed first.
    if (fs::exists(in.base_target, ec)) {
        remove_staged(in);
    }
    // All the copying shares one deadline, base and archive files together. The verification
    // afterwards gets the same length of time anew.
    const auto limit = in.limit ? *in.limit : backup_step_limit(plan.base.size);
    const auto deadline = CopyClock::now() + limit;
    // The job owns what it uses: a copy left behind at its limit ends on its own.
    auto job = [in, plan, deadline, limit]() -> Status {
        return stage_files(in, plan, CopyLimit{deadline, limit});
    };
    auto done = run_before(job, deadline + kStuckWriteGrace);
    // Two different failures meet here: no result at all means the job outlasted its deadline and
    // the grace, and gets the time limit text; a result that is a failure brings its own error.
    if (!done || !*done) {
        // A copy still writing is left to end; what it made goes once it can.
        remove_staged(in);
        return fail(done ? done->error() : far_copy_over_limit_text(limit));
    }
    // The staged copy is verified, not the source, so damage done while copying is found too. The
    // option leaves out parsing the WAL; the files are still compared with the manifest.
    auto verified = tools.run(path_text(pg_tool_path(in.pgsql_dir, "pg_verifybackup.exe")),
                              {"--no-parse-wal", "--quiet", path_text(in.base_target)}, {}, limit);
    if (auto outcome = tool_outcome(verified); !outcome) {
        remove_staged(in);
        return fail("the base backup " + path_text(plan.base.path) +
                    " does not match its manifest: " + outcome.error());
    }
    if (in.system_identifier) {
        auto id = read_system_identifier(in.base_target);
        // An identifier that could not be read is empty and so differs from the known one: the
        // backup is refused, with "no system identifier" in the message. When the caller gives no
        // identifier, this comparison is skipped.
        if (id != in.system_identifier) {
            remove_staged(in);
            return fail("the base backup " + path_text(plan.base.path) +
                        " is of another database server (" +
                        (id ? "system identifier " + hex_id(*id) : "no system identifier") +
                        ", this one's " + hex_id(*in.system_identifier) + ").");
        }
    }
    return {};
}

} // namespace tarvik
