/*
 * Computes a SHA-256 digest as 64 lowercase hex digits, over input that may arrive in pieces. The
 * update method counts the bytes, passes full 64-byte blocks to the compression step and buffers
 * the remainder, so how the input is split doesn't change the digest. Finishing sends the padding
 * through that same path and then prints the eight state words. An object serves one message:
 * update as often as needed, then take the digest once.
 */
#include "base/sha256.hpp"

#include <algorithm>
#include <cstddef>

namespace tarvik {
namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotr(std::uint32_t x, int n) {
    // n must stay between 1 and 31, since a shift by 32 is undefined.
    return (x >> n) | (x << (32 - n));
}

} // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::block(const unsigned char* data) {
    std::array<std::uint32_t, 64> w;
    for (int t = 0; t < 16; ++t) {
        // Bytes are read most significant first whatever the host's order; widening before the
        // shift keeps a high byte out of signed arithmetic.
        w[t] = (std::uint32_t{data[4 * t]} << 24) | (std::uint32_t{data[4 * t + 1]} << 16) |
               (std::uint32_t{data[4 * t + 2]} << 8) | std::uint32_t{data[4 * t + 3]};
    }
    for (int t = 16; t < 64; ++t) {
        std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    // These are copies, so state_ keeps the previous chaining value until the additions after the
    // rounds.
    auto [a, b, c, d, e, f, g, h] = state_;
    for (int t = 0; t < 64; ++t) {
        std::uint32_t big1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        std::uint32_t choose = (e & f) ^ (~e & g);
        std::uint32_t t1 = h + big1 + choose + kRound[t] + w[t];
        std::uint32_t big0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        std::uint32_t t2 = big0 + majority;
        // The shift runs from h down so that each variable is read before it is overwritten.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

void Sha256::update(std::string_view bytes) {
    length_ += bytes.size();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    if (buffered_ > 0) {
        // With 60 bytes buffered and 10 arriving, 4 complete the block and 6 end up at the
        // buffer's front.
        std::size_t take = std::min(left, buffer_.size() - buffered_);
        std::copy(p, p + take, buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_));
        buffered_ += take;
        p += take;
        left -= take;
        if (buffered_ < buffer_.size()) {
            return;
        }
        block(buffer_.data());
        buffered_ = 0;
    }
    for (; left >= 64; p += 64, left -= 64) {
        block(p);
    }
    std::copy(p, p + left, buffer_.begin());
    buffered_ = left;
}

std::string Sha256::hex_digest() {
    // Taken before the padding goes through update, which adds to length_ too.
    const std::uint64_t bits = length_ * 8;
    // The padding: one bit, zeros up to 56 bytes into a block, then the length in bits.
    std::string pad(1, '\x80');
    // With 3 bytes buffered, used is 4 and 52 zeros follow; with 60, used is 61 and 59 zeros run
    // into a second block.
    std::size_t used = (buffered_ + 1) % 64;
    pad.append(used <= 56 ? 56 - used : 64 + 56 - used, '\0');
    for (int i = 7; i >= 0; --i) {
        pad.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    }
    // The padded total is a multiple of 64, so nothing stays buffered and state_ is final.
    update(pad);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint32_t word : state_) {
        for (int shift = 28; shift >= 0; shift -= 4) {
            out.push_back(kDigits[(word >> shift) & 0xf]);
        }
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.hex_digest();
}

} // namespace tarvik
