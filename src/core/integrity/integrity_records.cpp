/*
 * Keeps the last integrity check and the last restore test as one JSON file each in the
 * application folder. Each write replaces the whole file, so there is no history. Reading is
 * lenient except for the time: without a usable "at" the record counts as absent, while other
 * fields that are missing or of the wrong type become empty, zero or false.
 */
#include "core/integrity/integrity_records.hpp"

#include <fstream>
#include <sstream>

#include "base/clock_range.hpp"
#include "base/json.hpp"
#include "core/common/file_replace.hpp"

namespace tarvik {
namespace {

// The tools' words are kept for Details, never in full: a check of a badly damaged database
// can say a great deal.
constexpr std::size_t kWordsKept = 8000;

// A file that can't be opened, text that does not parse and JSON that is not an object all give
// nothing, so the callers can look up keys without a further check.
std::optional<Json> read_json(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = parse_json(text.str());
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    return *parsed;
}

// A number that clock_seconds turns down reads as no time, and the whole record is then dropped.
std::optional<std::chrono::sys_seconds> time_of(const Json& json, std::string_view key) {
    const Json* value = json.find(key);
    auto n = value && value->is_number() ? value->as_int() : std::nullopt;
    return n ? clock_seconds(*n) : std::nullopt;
}

std::string text_of(const Json& json, std::string_view key) {
    const Json* value = json.find(key);
    return value && value->is_string() ? value->as_string() : std::string();
}

// Missing reads as false: a test record without "passed" counts as not passed.
bool flag_of(const Json& json, std::string_view key) {
    const Json* value = json.find(key);
    return value && value->is_bool() && value->as_bool();
}

// 8000 bytes pass unchanged; of 8001 the first 8000 are kept, with a line break and an ellipsis
// after them.
std::string kept_words(const std::string& words) {
    return words.size() > kWordsKept ? words.substr(0, kWordsKept) + "\n…" : words;
}

} // namespace

std::filesystem::path check_record_path(const std::filesystem::path& app_folder) {
    return app_folder / "integrity-check.json";
}

std::filesystem::path drill_record_path(const std::filesystem::path& app_folder) {
    return app_folder / "restore-test.json";
}

// The time is stored as whole seconds since the epoch, the form time_of reads back. The words are
// shortened only in the file; the caller's record keeps them in full.
Status write_check_record(const std::filesystem::path& app_folder, const CheckRecord& r) {
    Json relations = Json::array();
    for (const auto& name : r.relations) {
        relations.push(name);
    }
    Json out = Json::object({{"at", Json(std::int64_t{r.at.time_since_epoch().count()})},
                             {"damaged", r.damaged},
                             {"relations", relations},
                             {"words", kept_words(r.words)},
                             {"restore_from", Json::optional(r.restore_from)}});
    return replace_file(check_record_path(app_folder), out.dump() + "\n",
                        platform::FileAccess::Inherited);
}

std::optional<CheckRecord> read_check_record(const std::filesystem::path& app_folder) {
    auto json = read_json(check_record_path(app_folder));
    auto at = json ? time_of(*json, "at") : std::nullopt;
    if (!at) {
        return std::nullopt;
    }
    CheckRecord r;
    r.at = *at;
    r.damaged = flag_of(*json, "damaged");
    // Entries that are not strings are skipped one by one and do not cost the rest of the record.
    if (const Json* relations = json->find("relations"); relations && relations->is_array()) {
        for (const auto& item : relations->items()) {
            if (item.is_string()) {
                r.relations.push_back(item.as_string());
            }
        }
    }
    r.words = text_of(*json, "words");
    // A null, a missing key and an empty string all mean that there is no backup to name.
    if (auto from = text_of(*json, "restore_from"); !from.empty()) {
        r.restore_from = from;
    }
    return r;
}

Status write_drill_record(const std::filesystem::path& app_folder, const DrillRecord& r) {
    Json out = Json::object({{"at", Json(std::int64_t{r.at.time_since_epoch().count()})},
                             {"passed", r.passed},
                             {"base", r.base},
                             {"bytes", Json(r.bytes)},
                             {"seconds", Json(r.seconds)},
                             {"words", kept_words(r.words)}});
    return replace_file(drill_record_path(app_folder), out.dump() + "\n",
                        platform::FileAccess::Inherited);
}

std::optional<DrillRecord> read_drill_record(const std::filesystem::path& app_folder) {
    auto json = read_json(drill_record_path(app_folder));
    auto at = json ? time_of(*json, "at") : std::nullopt;
    if (!at) {
        return std::nullopt;
    }
    DrillRecord r;
    r.at = *at;
    r.passed = flag_of(*json, "passed");
    r.base = text_of(*json, "base");
    const Json* bytes = json->find("bytes");
    // A number that as_uint can't give as an unsigned value becomes 0 and leaves the rest of the
    // record readable.
    r.bytes = bytes && bytes->is_number() ? bytes->as_uint().value_or(0) : 0;
    const Json* seconds = json->find("seconds");
    r.seconds = seconds && seconds->is_number() ? seconds->as_int().value_or(0) : 0;
    r.words = text_of(*json, "words");
    return r;
}

} // namespace tarvik
