// A kernel handle closed when it goes.
#pragma once

#include <windows.h>

namespace tarvik::platform {

// Owns one Windows handle and closes it once; moving or release() passes that duty on and leaves
// this object empty.
class Handle {
  public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() {
        if (valid()) {
            CloseHandle(h_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            if (valid()) {
                CloseHandle(h_);
            }
            h_ = other.release();
        }
        return *this;
    }
    // Both values mean empty, because CreateFileW fails with INVALID_HANDLE_VALUE and OpenProcess
    // with null.
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    // The caller must close the result.
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }

  private:
    HANDLE h_;
};

} // namespace tarvik::platform
