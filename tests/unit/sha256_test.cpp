/*
 * Hashes each message in one call with sha256_hex, then feeds it in pieces to a Sha256 object and
 * expects the same digest.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

// The standard's examples, fed whole and in pieces that straddle the 64-byte blocks.
TEST(Sha256, GivesTheStandardsDigestsWhateverThePieces) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // 55, 56 and 64 bytes: the padding's edges.
        {std::string(55, 'x'), nullptr},
        {std::string(56, 'x'), nullptr},
        {std::string(64, 'x'), nullptr},
    };
    for (const auto& c : cases) {
        const std::string whole = sha256_hex(c.message);
        // Messages without a listed digest are only checked for agreement between the whole and
        // the pieces.
        if (c.digest != nullptr) {
            EXPECT_EQ(whole, c.digest) << c.message.size() << " bytes";
        }
        for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 4096u}) {
            Sha256 sha;
            for (std::size_t at = 0; at < c.message.size(); at += piece) {
                // substr shortens the last piece to what is left. The empty message never gets
                // here, so a digest without any update is covered too.
                sha.update(std::string_view(c.message).substr(at, piece));
            }
            EXPECT_EQ(sha.hex_digest(), whole) << c.message.size() << " bytes in " << piece;
        }
    }
    // With the 0x80 byte and the 8-byte length, 55 bytes fill one block exactly, while 56 need a
    // second.
    EXPECT_NE(sha256_hex(std::string(55, 'x')), sha256_hex(std::string(56, 'x')));
}

} // namespace
} // namespace tarvik
