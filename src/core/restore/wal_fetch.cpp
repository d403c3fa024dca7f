/*
 * Holds both ends of one command line: fetch_wal_command writes it, and run_fetch_wal_mode takes
 * its arguments apart when the server runs it. There parse_fetch_request builds a FetchRequest,
 * fetch_candidates turns that into an ordered list of paths, and fetch_wal copies the first one
 * present. No state passes between runs, so writer and parser must agree on the hex and on the
 * argument order.
 */
#include "core/restore/wal_fetch.hpp"

#include <cstdio>
#include <system_error>

#include "base/text.hpp"
#include "core/folders/archive_names.hpp"
#include "platform/platform.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kFetchingSuffix = ".fetching";

// Takes upper case too, though hex_text writes lower case; -1 marks any other character, and
// from_hex_text tests for it before joining two digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Whether anything stands under the name: what cannot be copied from there (a folder, a file
// this account may not read) stops the replay rather than passing as the archive's end.
bool there(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec) {
        // A missing parent folder counts as absent, like a missing file. Any other error counts as
        // present, so fetch_wal tries the copy and ends in Failed, not NotThere.
        return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
    }
    return fs::exists(status);
}

} // namespace

std::string hex_text(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a negative char would shift to a negative index into kDigits. Byte 0xc3
    // becomes "c3".
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xf];
    }
    return out;
}

std::optional<std::string> from_hex_text(std::string_view hex) {
    // An odd length is refused first, so hex[i + 1] below stays in range. Empty text gives an
    // empty string, not nothing; parse_fetch_request refuses that itself.
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = hex_digit(hex[i]);
        int low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

Status check_fetch_program(const fs::path& program) {
    // Tests the same spelling that fetch_wal_command writes into the command.
    for (unsigned char c : path_text(platform::ascii_path(program))) {
        if (c >= 0x80) {
            return fail("The server could not start " + path_text(program) +
                        " to read the archive: its folder's name has letters outside ASCII and "
                        "no short form. Copy the program to C:\\Program Files\\Tarvik DB Server "
                        "and start it from there.");
        }
    }
    return {};
}

std::string fetch_wal_command(const fs::path& program, const std::vector<fs::path>& folders) {
    // The program in its ASCII spelling where the system has one; the folders in hex. No '%'
    // can come from either but the server's own %f and %p.
    std::string out =
        "\"" + path_text(platform::ascii_path(program)) + "\" " + std::string(kFetchWalSwitch);
    // Hex has no spaces or quotes, so a folder needs no quoting: D:\wal goes out as 443a5c77616c.
    for (const auto& folder : folders) {
        out += " " + hex_text(path_text(folder));
    }
    return out + " %f \"%p\"";
}

Result<FetchRequest> parse_fetch_request(const std::vector<std::string>& args) {
    if (args.size() < 3) {
        return fail("give one or more archive folders, the file and where it goes");
    }
    FetchRequest request;
    // The last two arguments are the file and the target: with four, i takes 0 and 1, both
    // folders.
    for (std::size_t i = 0; i + 2 < args.size(); ++i) {
        auto folder = from_hex_text(args[i]);
        if (!folder || folder->empty() || !is_valid_utf8(*folder)) {
            return fail("an archive folder is not given in hex: " + args[i]);
        }
        request.folders.push_back(path_from_text(*folder));
    }
    request.file = args[args.size() - 2];
    auto name = wal_name(request.file);
    // A partial name is refused because fetch_candidates adds that suffix itself.
    if (!name || name->kind == WalFileKind::Partial) {
        return fail("not the name of a file of the archive: " + request.file);
    }
    if (args.back().empty()) {
        return fail("no target");
    }
    request.target = path_from_text(args.back());
    return request;
}

std::vector<fs::path> fetch_candidates(const FetchRequest& request) {
    std::vector<fs::path> out;
    for (const auto& folder : request.folders) {
        out.push_back(folder / request.file);
    }
    auto name = wal_name(request.file);
    if (name && name->kind == WalFileKind::Segment) {
        // A second loop, so a whole file in the last folder comes before a part in the first: for
        // A and B the order is A whole, B whole, A part, B part.
        for (const auto& folder : request.folders) {
            out.push_back(folder / (request.file + std::string(kPartialSuffix)));
        }
    }
    return out;
}

FetchOutcome fetch_wal(const FetchRequest& request, std::string& message) {
    for (const auto& from : fetch_candidates(request)) {
        if (!there(from)) {
            continue;
        }
        fs::path part = request.target;
        part += std::string(kFetchingSuffix);
        std::error_code ec;
        // Overwrites what an interrupted run may have left under the temporary name.
        fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
        // Flushed before the rename, so the final name is not given to data still unwritten; a
        // failed copy or flush skips the rename.
        Status done = ec ? fail(platform::error_text(ec)) : platform::flush_file(part);
        if (done) {
            done = platform::rename_replacing(part, request.target);
        }
        if (!done) {
            fs::remove(part, ec);
            message = path_text(from) + " could not be copied to " + path_text(request.target) +
                      ": " + done.error();
            // The first candidate present decides: later folders are not tried after a failed
            // copy.
            return FetchOutcome::Failed;
        }
        return FetchOutcome::Copied;
    }
    message = request.file + " is in no archive folder";
    return FetchOutcome::NotThere;
}

int run_fetch_wal_mode(const std::vector<std::string>& args) {
    std::string message;
    // Starts as Failed, so arguments that do not parse exit with 126 and are not taken for the
    // archive's end.
    FetchOutcome outcome = FetchOutcome::Failed;
    if (auto request = parse_fetch_request(args); !request) {
        message = request.error();
    } else {
        outcome = fetch_wal(*request, message);
    }
    if (outcome != FetchOutcome::Copied) {
        std::fprintf(stderr, "%s %s\n", std::string(kFetchWalSwitch).c_str(), message.c_str());
    }
    return static_cast<int>(outcome);
}

bool is_fetch_wal_mode(const std::vector<std::string>& args) {
    return !args.empty() && args.front() == kFetchWalSwitch;
}

} // namespace tarvik
