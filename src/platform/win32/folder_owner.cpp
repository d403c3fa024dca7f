#include "platform/platform.hpp"

namespace tarvik::platform {

Status give_folder_to_owner_of(const fs::path&, const fs::path&) {
    // The service's account gets the folder through its access list (icacls), as the data
    // folder does.
    return {};
}

} // namespace tarvik::platform
