#include "core/backup/backup_check.hpp"

#include <fstream>
#include <iterator>

#include "base/text.hpp"
#include "core/backup/backup_limits.hpp"
#include "core/common/file_replace.hpp"
#include "core/common/log.hpp"
#include "platform/platform.hpp"

namespace tarvik {

Status check_dump(ToolRunner& tools, const std::filesystem::path& pg_restore,
                  const std::filesystem::path& dump, ToolTimeLimit limit) {
    // Without a database to restore into, pg_restore writes the whole restore script, every
    // row included, to the file after "-f": reading it all is the check, the script is thrown
    // away. A listing (-l) would read the table of contents only.
    const std::string program = path_text(pg_restore);
    auto run = tools.run(program, {"-f", platform::null_device(), path_text(dump)}, {}, limit);
    if (!run && limit) {
        if (auto over = over_limit_text(run.error(), program, *limit)) {
            return fail(*over + "\n" + run.error());
        }
    }
    if (!run) {
        return fail("the new dump could not be checked, so it was not kept: " + run.error());
    }
    if (!run->ok) {
        return fail("the new dump did not read back in full, so it was not kept: " +
                    tool_failure_text(*run));
    }
    return {};
}

void record_checked_dump(const std::filesystem::path& app_folder,
                         const std::filesystem::path& dump) {
    auto record = app_folder / path_from_text(std::string(kCheckedDumpRecord));
    auto written =
        replace_file(record, path_text(dump.filename()) + "\n", platform::FileAccess::Inherited);
    if (!written) {
        log_warn("could not record the checked dump in " + path_text(record) + ": " +
                 written.error());
    }
}

bool was_checked(const std::filesystem::path& app_folder, const std::filesystem::path& dump) {
    std::ifstream in(app_folder / path_from_text(std::string(kCheckedDumpRecord)),
                     std::ios::binary);
    if (!in) {
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return trim(text) == path_text(dump.filename());
}

} // namespace tarvik
