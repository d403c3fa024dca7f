// Resource ids of the control page's files, shared by page.rc.in and page_resources.cpp.
#pragma once

#define TARVIK_PAGE_INDEX_HTML 201
#define TARVIK_PAGE_STYLE_CSS 202
#define TARVIK_PAGE_APP_JS 203
