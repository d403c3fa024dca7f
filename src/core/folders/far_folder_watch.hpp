// What the far folder holds, read on a thread of its own for the status pass. A share that
// answers slowly or not at all must not hold the pass (every five seconds, the card and the
// tray wait for it): the pass waits a moment for a fresh reading, else takes the one before,
// and a reading out for longer than a pass counts as a folder that is not there.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/folders/far_copy_state.hpp"

namespace tarvik {

class FarFolderWatch {
  public:
    using Reader = std::function<FarFolderLook(const std::filesystem::path&)>;
    // Tests read through a reader of their own; the program through look_at_far_folder.
    explicit FarFolderWatch(Reader reader = look_at_far_folder);

    // A reading of `folder`: a fresh one when it comes within `wait`, else the last one of
    // that folder; a folder that is not readable when a reading has been out for longer than
    // `gone_after`; nothing when none is known yet. At most one reading is out at a time.
    std::optional<FarFolderLook>
    read(const std::filesystem::path& folder,
         std::chrono::milliseconds wait = std::chrono::seconds(1),
         std::chrono::milliseconds gone_after = std::chrono::seconds(5));

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_; // shared with a reading that may outlive this object
};

} // namespace tarvik
