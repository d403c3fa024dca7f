// The single-instance guard that holds without a D-Bus session bus: a lock file and a local
// socket in the user's runtime folder. The first process holds the lock and listens; a later
// one finds the lock taken, says "show" on the socket and ends.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace tarvik::gtk {

class InstanceGuard {
  public:
    InstanceGuard() = default;
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // Tries to become the first instance. False when another process holds the lock.
    // A folder or lock that cannot be made lets this process run (true), with a note on
    // standard error.
    bool acquire();
    // First instance: listens on the socket and calls on_handover on the GTK thread for
    // each later start. Needs a running GLib main context to deliver.
    void listen(std::function<void()> on_handover);
    // Later instance: tells the first one to show its window (waits a few seconds for it
    // to listen when it is still starting).
    void hand_over() const;

    // The runtime folder: $XDG_RUNTIME_DIR, else a private folder under /tmp.
    static std::filesystem::path runtime_folder();

  private:
    std::filesystem::path folder_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    unsigned source_ = 0;
    std::function<void()> on_handover_;
};

} // namespace tarvik::gtk
