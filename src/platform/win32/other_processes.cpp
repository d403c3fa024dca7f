// winsock2.h must come before windows.h, and iphlpapi.h after both.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <vector>

#include "platform/platform.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"

namespace tarvik::platform {
namespace {

// true when a socket can be bound to the port on the wildcard address of the family. The
// server takes its port exclusively, so the probe does the same.
bool can_bind(int family, std::uint16_t port) {
    SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        return true; // no such family here
    }
    BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    int rc = 0;
    if (family == AF_INET6) {
        DWORD v6only = 1;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only),
                     sizeof v6only);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    int error = rc == 0 ? 0 : WSAGetLastError();
    ::closesocket(s);
    return !(error == WSAEADDRINUSE || error == WSAEACCES);
}

// Whether something listens on the port over IPv4 or IPv6, from the system's TCP tables, and
// its process id (0 where the system does not tell).
std::optional<std::uint32_t> listener_of(std::uint16_t port) {
    for (ULONG family : {static_cast<ULONG>(AF_INET), static_cast<ULONG>(AF_INET6)}) {
        DWORD size = 0;
        if (GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0) !=
                ERROR_INSUFFICIENT_BUFFER ||
            size == 0) {
            continue;
        }
        std::vector<unsigned char> buffer(size);
        if (GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER,
                                0) != NO_ERROR) {
            continue;
        }
        if (family == AF_INET) {
            auto* table = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buffer.data());
            for (DWORD i = 0; i < table->dwNumEntries; ++i) {
                if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port) {
                    return table->table[i].dwOwningPid;
                }
            }
        } else {
            auto* table = reinterpret_cast<MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
            for (DWORD i = 0; i < table->dwNumEntries; ++i) {
                if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port) {
                    return table->table[i].dwOwningPid;
                }
            }
        }
    }
    return std::nullopt;
}

} // namespace

ProcessLook look_at_process(std::uint32_t pid) {
    ProcessLook look;
    if (pid == 0) {
        return look;
    }
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) {
        // Access denied: a process runs under that id, but it does not say what it is.
        look.exists = GetLastError() == ERROR_ACCESS_DENIED;
        return look;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE) {
        return look;
    }
    look.exists = true;
    std::wstring buf(MAX_PATH, L'\0');
    for (int tries = 0; tries < 4; ++tries) {
        DWORD n = static_cast<DWORD>(buf.size());
        if (QueryFullProcessImageNameW(process.get(), 0, buf.data(), &n)) {
            buf.resize(n);
            auto slash = buf.find_last_of(L"\\/");
            look.program = narrow(slash == std::wstring::npos ? buf : buf.substr(slash + 1));
            break;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            break;
        }
        buf.resize(buf.size() * 4);
    }
    return look;
}

PortUse tcp_port_use(std::uint16_t port) {
    PortUse use;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return use;
    }
    use.in_use = !can_bind(AF_INET, port) || !can_bind(AF_INET6, port);
    WSACleanup();
    // A program listening on one address only may leave the wildcard free on Windows; the
    // port is still another program's, and a till pointed at it might reach that one.
    auto pid = listener_of(port);
    use.in_use = use.in_use || pid.has_value();
    if (pid && *pid != 0) { // 0 is the idle process: the owner is not known
        use.pid = pid;
        use.program = look_at_process(*pid).program;
    }
    return use;
}

std::optional<bool> owner_may_write(const fs::path&, const fs::path&) {
    // The service's account and the restricted token it runs the server under cannot be
    // asked from here; the server's own words tell instead.
    return std::nullopt;
}

} // namespace tarvik::platform
