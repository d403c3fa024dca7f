#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace tarvik::platform {
namespace {

// true when a listening socket can be bound to the port on the wildcard address of the
// family; address reuse is allowed as a server's own listening socket allows it, so that
// connections still closing on the port do not count.
bool can_bind(int family, std::uint16_t port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return true; // no such family here: nothing can hold the port in it
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = 0;
    if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    bool taken = rc != 0 && errno == EADDRINUSE;
    ::close(fd);
    return !taken;
}

// The socket inodes listening on the port, from /proc/net/tcp and tcp6.
std::vector<std::string> listening_inodes(std::uint16_t port) {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // heading
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) { // 0A: LISTEN
                continue;
            }
            unsigned long local_port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
            if (local_port == port && !inode.empty() && inode != "0") {
                inodes.push_back(inode);
            }
        }
    }
    return inodes;
}

// The process that has one of the sockets open, by its open files.
std::optional<std::uint32_t> socket_owner(const std::vector<std::string>& inodes) {
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code fd_ec;
        for (auto fd = fs::directory_iterator(it->path() / "fd", fd_ec);
             !fd_ec && fd != fs::directory_iterator(); fd.increment(fd_ec)) {
            std::error_code link_ec;
            auto target = fs::read_symlink(fd->path(), link_ec).string();
            for (const auto& inode : inodes) {
                if (!link_ec && target == "socket:[" + inode + "]") {
                    return static_cast<std::uint32_t>(std::stoul(name));
                }
            }
        }
    }
    return std::nullopt;
}

} // namespace

ProcessLook look_at_process(std::uint32_t pid) {
    ProcessLook look;
    if (pid == 0 || pid > 0x7fffffffu) {
        return look;
    }
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        return look;
    }
    look.exists = true;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && !name.empty()) {
        look.program = name;
    }
    return look;
}

PortUse tcp_port_use(std::uint16_t port) {
    PortUse use;
    use.in_use = !can_bind(AF_INET, port) || !can_bind(AF_INET6, port);
    if (!use.in_use) {
        return use;
    }
    if (auto pid = socket_owner(listening_inodes(port))) {
        use.pid = pid;
        use.program = look_at_process(*pid).program;
    }
    return use;
}

std::optional<bool> owner_may_write(const fs::path& folder, const fs::path& owned_by) {
    struct stat owner {};
    if (::stat(owned_by.c_str(), &owner) != 0) {
        return std::nullopt;
    }
    if (owner.st_uid == ::geteuid()) {
        return ::access(folder.c_str(), W_OK | X_OK) == 0;
    }
    if (::geteuid() != 0) {
        return std::nullopt; // only root can ask as another account
    }
    // The question is asked by a child that becomes the account: access lists included, the
    // system gives the answer the server would get. Only async-signal-safe calls after fork.
    const std::string path = folder.string();
    pid_t child = ::fork();
    if (child < 0) {
        return std::nullopt;
    }
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(owner.st_gid, owner.st_gid, owner.st_gid) != 0 ||
            ::setresuid(owner.st_uid, owner.st_uid, owner.st_uid) != 0) {
            ::_exit(2);
        }
        ::_exit(::access(path.c_str(), W_OK | X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        return std::nullopt;
    }
    return WEXITSTATUS(status) == 0;
}

} // namespace tarvik::platform
