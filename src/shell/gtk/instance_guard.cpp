#include "shell/gtk/instance_guard.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glib-unix.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tarvik::gtk {
namespace {

constexpr const char* kLockName = "tarvik-dbserver.lock";
constexpr const char* kSocketName = "tarvik-dbserver.sock";

bool socket_address(const std::filesystem::path& path, sockaddr_un& addr) {
    std::string text = path.string();
    if (text.size() >= sizeof addr.sun_path) {
        return false;
    }
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

std::filesystem::path InstanceGuard::runtime_folder() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && *xdg != '\0') {
        struct stat st {};
        if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) {
            return xdg;
        }
    }
    return std::filesystem::path("/tmp") / ("tarvik-dbserver-" + std::to_string(::getuid()));
}

InstanceGuard::~InstanceGuard() {
    if (source_ != 0) {
        g_source_remove(source_);
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink((folder_ / kSocketName).c_str());
    }
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
    }
}

bool InstanceGuard::acquire() {
    folder_ = runtime_folder();
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "tarvik-dbserver: no single-instance guard: %s: %s\n", folder_.c_str(),
                     std::strerror(errno));
        return true;
    }
    std::filesystem::path lock = folder_ / kLockName;
    lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) {
        std::fprintf(stderr, "tarvik-dbserver: no single-instance guard: %s: %s\n", lock.c_str(),
                     std::strerror(errno));
        return true;
    }
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(lock_fd_);
        lock_fd_ = -1;
        return error != EWOULDBLOCK;
    }
    return true;
}

void InstanceGuard::listen(std::function<void()> on_handover) {
    if (lock_fd_ < 0) {
        return;
    }
    on_handover_ = std::move(on_handover);
    std::filesystem::path path = folder_ / kSocketName;
    sockaddr_un addr{};
    if (!socket_address(path, addr)) {
        return;
    }
    ::unlink(path.c_str()); // left behind by a process that ended without clearing up
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return;
    }
    listen_fd_ = fd;
    source_ = g_unix_fd_add(
        fd, G_IO_IN,
        [](gint fd, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<InstanceGuard*>(data);
            int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) {
                return G_SOURCE_CONTINUE;
            }
            // The later process sends one short line and closes; what it says is ignored.
            timeval timeout{0, 200000};
            ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            char buffer[256];
            (void)::recv(peer, buffer, sizeof buffer, 0);
            ::close(peer);
            if (self->on_handover_) {
                self->on_handover_();
            }
            return G_SOURCE_CONTINUE;
        },
        this);
}

void InstanceGuard::hand_over() const {
    sockaddr_un addr{};
    if (!socket_address(runtime_folder() / kSocketName, addr)) {
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const char message[] = "show\n";
            (void)::send(fd, message, sizeof message - 1, MSG_NOSIGNAL);
            ::close(fd);
            return;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "tarvik-dbserver: the running instance did not answer\n");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace tarvik::gtk
