#include "core/base/crc32c.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>

#include "core/base/cpu.hpp"

namespace orrelin {
namespace {

ByteView bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crc32c, KnownValues) {
    struct Case {
        std::string_view text;
        std::uint32_t crc;
    };
    // The check value of the Castagnoli CRC, and the iSCSI test patterns (RFC 3720, B.4).
    const std::string zeros(32, '\0'), ones(32, '\xff');
    std::string ascending;
    for (int i = 0; i < 32; ++i) ascending += static_cast<char>(i);
    const Case cases[] = {
        {"", 0}, {"123456789", 0xE3069283}, {zeros, 0x8A9136AA}, {ones, 0x62A8AB43}, {ascending, 0x46DD794E},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crc32c::extend(0, bytes_of(c.text)), c.crc) << c.text.size();
        EXPECT_EQ(crc32c::extend_portable(0, bytes_of(c.text)), c.crc) << c.text.size();
    }
}

TEST(Crc32c, HardwareAndPortableAgreeInAnyPieces) {
    std::mt19937_64 rng(7);
    std::vector<std::uint8_t> data(70000);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (int round = 0; round < 200; ++round) {
        const std::size_t start = rng() % 64, len = rng() % (data.size() - start);
        const ByteView whole(data.data() + start, len);
        const std::uint32_t expected = crc32c::extend_portable(0, whole);
        // Cut anywhere: extending piece by piece gives the CRC of the whole. Odd rounds cut pieces
        // long enough for the three-lane blocks (12 KiB) and their tails.
        const std::size_t longest = round % 2 ? 40000 : 300;
        std::uint32_t crc = 0;
        for (std::size_t at = 0; at < len;) {
            const std::size_t piece = std::min<std::size_t>(len - at, rng() % longest);
            crc = crc32c::extend(crc, whole.subspan(at, piece));
            at += piece;
        }
        ASSERT_EQ(crc, expected) << "start " << start << " length " << len;
    }
}

TEST(Crc32c, ForcedPortablePathGivesTheSameValue) {
    std::vector<std::uint8_t> data(3 * 4096 * 2 + 4099, 0x5a);
    const std::uint32_t fast = crc32c::extend(0, data);
    cpu::force_portable(true);
    const std::uint32_t slow = crc32c::extend(0, data);
    cpu::force_portable(false);
    EXPECT_EQ(fast, slow);
    EXPECT_EQ(fast, crc32c::extend_portable(0, data));
}

}  // namespace
}  // namespace orrelin
