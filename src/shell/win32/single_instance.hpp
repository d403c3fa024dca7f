// One program per session: the first start holds a named mutex; a later start hands over to
// the first one's window and ends. A start with --quit asks the first one to end instead.
#pragma once

#include <windows.h>

namespace tarvik::win32 {

class SingleInstance {
  public:
    SingleInstance();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when another process of the program runs in this session.
    bool another_runs() const { return another_; }
    // Asks the first process to show its window; waits up to a few seconds for its window
    // to exist. Returns whether the request was delivered.
    bool hand_over() const;
    // Asks the first process to end as "Quit tray" does and waits up to wait_ms for it to
    // end. Returns whether it has ended (or none was found to ask).
    bool ask_to_quit(DWORD wait_ms) const;

  private:
    HANDLE mutex_ = nullptr;
    bool another_ = false;
};

} // namespace tarvik::win32
