// What the Windows process starters share.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace tarvik::platform {

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The inherited environment block with the additions set on top. Names compare without
// regard to letter case, as Windows does; the drive entries ("=C:=...") are kept as they are.
std::wstring environment_block(const EnvAdditions& additions);

// The attribute list that limits what the child inherits to the given handles, so runs on
// other threads never hand their files to this child.
class HandleList {
  public:
    HandleList(HANDLE* handles, std::size_t count);
    ~HandleList();
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    bool ok() const { return ok_; }
    LPPROC_THREAD_ATTRIBUTE_LIST get() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    }

  private:
    std::vector<unsigned char> buffer_;
    bool initialized_ = false;
    bool ok_ = false;
};

} // namespace tarvik::platform
