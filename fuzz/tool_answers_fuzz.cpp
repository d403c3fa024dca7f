// What the tools print and the program reads: sc.exe's query, psql's client count, netsh's
// firewall rules, the tills' network from the settings, and the WAL position psql reads after
// a server start.
#include <cstdint>
#include <string_view>

#include "core/protection/start_switch.hpp"
#include "core/server/service.hpp"
#include "core/server/till_access.hpp"
#include "core/server/windows_integration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tarvik::parse_sc_query(text);
    (void)tarvik::parse_client_count(text);
    (void)tarvik::parse_firewall_rules(text);
    (void)tarvik::parse_till_network(text);
    (void)tarvik::parse_wal_position(text);
    return 0;
}
