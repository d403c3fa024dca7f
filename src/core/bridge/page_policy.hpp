// The Content-Security-Policy the page runs under, on both systems: its own script, style
// sheet and images and nothing else: no inline script, no other origin, no connection, no
// frame in it and no frame around it. The navigation checks of the shells stay as well.
#pragma once

#include <string_view>

namespace tarvik {

// What ui/index.html's <meta http-equiv="Content-Security-Policy"> holds too.
inline constexpr std::string_view kPagePolicyInPage =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'";

// The header the shells send with each of the page's files: the same and, which only a
// header can say, that no page may show it in a frame.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

} // namespace tarvik
