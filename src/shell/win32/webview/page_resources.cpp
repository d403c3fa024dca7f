/*
 * Looks up a page file by name in a fixed table and returns its content type with a view of its
 * bytes inside the module's resources. Nothing is copied, so the data pointer holds only while the
 * module stays loaded.
 */
#include "shell/win32/webview/page_resources.hpp"

namespace tarvik::win32 {
namespace {

struct Entry {
    const char* name;
    int id;
    const wchar_t* mime;
};

const Entry kEntries[] = {
    {"index.html", TARVIK_PAGE_INDEX_HTML, L"text/html; charset=utf-8"},
    {"style.css", TARVIK_PAGE_STYLE_CSS, L"text/css; charset=utf-8"},
    {"app.js", TARVIK_PAGE_APP_JS, L"text/javascript; charset=utf-8"},
};
// Repeats the names in kEntries; a file added there is not listed until it is added here too.
const char* const kNames[] = {"index.html", "style.css", "app.js"};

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
        return page;
    }
    // For an unknown name even the name and mime pointers are null.
    return {};
}

const char* const* page_resource_names(std::size_t& count) {
    count = sizeof kNames / sizeof kNames[0];
    return kNames;
}

} // namespace tarvik::win32
