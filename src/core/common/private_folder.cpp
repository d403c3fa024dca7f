/*
 * One object at a time owns the folder on disk: an empty path means there is nothing to remove.
 */
#include "core/common/private_folder.hpp"

#include "platform/platform.hpp"

namespace tarvik {

Result<PrivateFolder> PrivateFolder::make() {
    auto folder = platform::make_private_temp_dir();
    if (!folder) {
        return fail("no temporary folder: " + folder.error());
    }
    return PrivateFolder(*folder);
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) {
    // A moved-from path need not be empty, and both destructors would then remove the folder.
    other.path_.clear();
}

PrivateFolder::~PrivateFolder() {
    if (!path_.empty()) {
        (void)platform::remove_tree(path_);
    }
}

} // namespace tarvik
