// The control page's files, built into the executable as RCDATA resources (page.rc.in).
#pragma once

#include <windows.h>

#include <cstddef>
#include <string_view>

namespace tarvik::win32 {

struct PageResource {
    const char* name;    // e.g. "index.html"
    const wchar_t* mime; // its content type with charset
    const void* data = nullptr;
    std::size_t size = 0;
};

// The page file of this name from the module's resources; nullptr data when there is none.
PageResource find_page_resource(HMODULE module, std::string_view name);

// The names of all page files.
const char* const* page_resource_names(std::size_t& count);

} // namespace tarvik::win32
