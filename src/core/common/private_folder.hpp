// A folder only this user may read, for files that hold secrets or a tool's output for a
// moment; it goes, with everything in it, when the object does.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace tarvik {

class PrivateFolder {
  public:
    // Failure text: "no temporary folder: …".
    static Result<PrivateFolder> make();
    PrivateFolder(PrivateFolder&& other) noexcept;
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

  private:
    explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

} // namespace tarvik
