/*
 * Looks page files up in a table generated at configure time and returns pointers straight into
 * the module's resources, so nothing is copied or freed.
 */
#include "shell/win32/webview/page_resources.hpp"

namespace tarvik::win32 {
namespace {

struct Entry {
    const char* name;
    int id;
    const wchar_t* mime;
};

// Every file of ui/ the page is made of, written at configure time (cmake/shell_win32.cmake)
// as TARVIK_PAGE_FILE(name, resource id, content type).
#define TARVIK_PAGE_FILE(name, id, mime) {name, id, mime},
const Entry kEntries[] = {
#include "page_table.inc"
};
#undef TARVIK_PAGE_FILE
// The same table is included again with another macro, which keeps kNames and kEntries in the same
// order and length.
#define TARVIK_PAGE_FILE(name, id, mime) name,
const char* const kNames[] = {
#include "page_table.inc"
};
#undef TARVIK_PAGE_FILE

} // namespace

PageResource find_page_resource(HMODULE module, std::string_view name) {
    for (const auto& e : kEntries) {
        if (name != e.name) {
            continue;
        }
        PageResource page{e.name, e.mime};
        HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(e.id), MAKEINTRESOURCEW(10));
        HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
        if (loaded != nullptr) {
            page.data = LockResource(loaded);
            page.size = SizeofResource(module, found);
        }
        // A listed file whose resource cannot be loaded still has its name and type here, so
        // callers must test data.
        return page;
    }
    return {};
}

const char* const* page_resource_names(std::size_t& count) {
    count = sizeof kNames / sizeof kNames[0];
    return kNames;
}

} // namespace tarvik::win32
