// What the tools print and the program reads: sc.exe's query, psql's client count, netsh's
// firewall rules, and the tills' network from the settings.
#include <cstdint>
#include <string_view>

#include "core/server/service.hpp"
#include "core/server/till_access.hpp"
#include "core/server/windows_integration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tarvik::parse_sc_query(text);
    (void)tarvik::parse_client_count(text);
    (void)tarvik::parse_firewall_rules(text);
    (void)tarvik::parse_till_network(text);
    return 0;
}
