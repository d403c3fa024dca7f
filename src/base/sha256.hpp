// SHA-256 (FIPS 180-4), fed in pieces: what the far copies compute while they copy, chunk
// by chunk, and the ledger keeps to tell a file this install wrote from one put in its place.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik {

class Sha256 {
  public:
    Sha256();
    void update(std::string_view bytes);
    // The digest as 64 lower-case hex digits. The object is spent afterwards.
    std::string hex_digest();

  private:
    void block(const unsigned char* data);

    std::array<std::uint32_t, 8> state_;
    std::array<unsigned char, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0; // bytes fed so far
};

// The digest of `bytes` in one go.
std::string sha256_hex(std::string_view bytes);

} // namespace tarvik
