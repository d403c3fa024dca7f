// winsock2.h must come before windows.h, and iphlpapi.h after both.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <algorithm>
#include <vector>

#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace tarvik::platform {

// Asks for the length first, then for the name; either failure gives an empty string.
std::string machine_name() {
    DWORD size = 0;
    ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    if (size == 0) {
        return {};
    }
    std::wstring name(size, L'\0');
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
        return {};
    }
    // The first call counts the terminator, the second does not: for TILL1 size goes from 6 to 5,
    // and this drops the extra null.
    name.resize(size);
    return narrow(name);
}

// Lists the IPv4 addresses of adapters that are up, without loopback and without duplicates, in
// the system's order. A failed query gives an empty list.
std::vector<std::string> machine_addresses() {
    std::vector<std::string> out;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // A buffer that is too small makes the call put the needed size into size for the next round.
    // Adapters can appear in between, so it gets three tries.
    for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
        buffer.resize(size);
        rc = ::GetAdaptersAddresses(
            AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (rc != NO_ERROR) {
        return out;
    }
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
         a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
            continue;
        }
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
            if (in == nullptr || in->sin_family != AF_INET) {
                continue;
            }
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr &&
                std::find(out.begin(), out.end(), text) == out.end()) {
                out.emplace_back(text);
            }
        }
    }
    return out;
}

} // namespace tarvik::platform
