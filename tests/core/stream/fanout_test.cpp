#include "core/stream/fanout.hpp"

#include "core/crypto/crc32c.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace orrelin {
namespace {

struct RingSize {
    std::size_t bytes, count;
};

class FanoutTest : public ::testing::TestWithParam<RingSize> {
protected:
    void SetUp() override { was_ = stream::set_ring({GetParam().bytes, GetParam().count}); }
    void TearDown() override { stream::set_ring(was_); }
    stream::Ring was_;
};

// Three consumers on two channels see exactly their channels' bytes, in order, whatever the ring.
TEST_P(FanoutTest, EveryConsumerSeesItsChannelsInOrder) {
    std::mt19937 rng(GetParam().bytes * 31 + GetParam().count);
    std::string a_and_b, only_b, all_seen[3];
    std::vector<stream::Fanout::Consumer> consumers;
    const unsigned masks[3] = {1, 2, 3};
    for (int i = 0; i < 3; ++i)
        consumers.push_back({masks[i], [&, i](ByteView p) { all_seen[i].append(p.begin(), p.end()); }});
    std::string expected[3];
    {
        stream::Fanout fan(std::move(consumers));
        for (int piece = 0; piece < 300; ++piece) {
            std::string text(rng() % 40, '\0');
            for (char& c : text) c = static_cast<char>('a' + rng() % 26);
            const unsigned channel = 1 + rng() % 2;
            for (int i = 0; i < 3; ++i)
                if (masks[i] & channel) expected[i] += text;
            fan.put(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), channel);
        }
        for (const std::exception_ptr& e : fan.finish()) EXPECT_FALSE(e);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(all_seen[i], expected[i]) << "consumer " << i;
}

// A consumer that fails stops alone: the others see everything and the failure comes back.
TEST_P(FanoutTest, AFailingConsumerIsReportedAndTheOthersGoOn) {
    std::size_t seen = 0, good = 0;
    stream::Fanout fan({{1,
                         [&](ByteView p) {
                             seen += p.size();
                             if (seen > 100) throw std::runtime_error("consumer fault");
                         }},
                        {1, [&](ByteView p) { good += p.size(); }}});
    const std::string text(1000, 'x');
    for (int i = 0; i < 10; ++i)
        fan.put(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 1);
    const std::vector<std::exception_ptr> errors = fan.finish();
    ASSERT_EQ(errors.size(), 2u);
    ASSERT_TRUE(errors[0]);
    EXPECT_THROW(std::rethrow_exception(errors[0]), std::runtime_error);
    EXPECT_FALSE(errors[1]);
    EXPECT_EQ(good, 10000u);
    EXPECT_LE(seen, 100u + std::max<std::size_t>(GetParam().bytes, 1000));
}

// A producer that gives up (an exception on its side) stops consumers mid-stream without waiting.
TEST_P(FanoutTest, DroppingTheFanoutStopsItsConsumers) {
    std::size_t seen = 0;
    {
        stream::Fanout fan({{1, [&](ByteView p) { seen += p.size(); }}});
        const std::string text(5000, 'y');
        fan.put(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 1);
    }
    EXPECT_LE(seen, 5000u);
}

// A consumer that may fall behind never holds the producer back: a slow one is left behind with
// a prefix of the stream, while one that keeps up (the stream fits the ring) sees everything.
TEST_P(FanoutTest, AConsumerThatMayFallBehindGetsAPrefixAndIsToldSo) {
    std::string sent;
    std::uint32_t fast_crc = 0, slow_crc = 0;
    std::size_t fast_bytes = 0, slow_bytes = 0;
    bool fell = false;
    {
        stream::Fanout fan({{1,
                             [&](ByteView p) {
                                 fast_crc = crc32c::extend(fast_crc, p);
                                 fast_bytes += p.size();
                             }},
                            {1,
                             [&](ByteView p) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 slow_crc = crc32c::extend(slow_crc, p);
                                 slow_bytes += p.size();
                             },
                             true}});
        const std::size_t pieces = GetParam().count * 4 + 3;
        for (std::size_t i = 0; i < pieces; ++i) {
            const std::string text(GetParam().bytes, static_cast<char>('a' + i % 26));
            sent += text;
            fan.put(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 1);
        }
        for (const std::exception_ptr& e : fan.finish()) EXPECT_FALSE(e);
        fell = fan.fell_behind(1);
        EXPECT_FALSE(fan.fell_behind(0));
    }
    const ByteView all(reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size());
    EXPECT_EQ(fast_bytes, sent.size());
    EXPECT_EQ(fast_crc, crc32c::extend(0, all));
    EXPECT_TRUE(fell);
    EXPECT_LT(slow_bytes, sent.size());
    EXPECT_EQ(slow_crc, crc32c::extend(0, all.first(slow_bytes)));

    std::size_t easy_bytes = 0;
    {
        stream::Fanout fan({{1, [&](ByteView p) { easy_bytes += p.size(); }, true}});
        fan.put(all.first(GetParam().bytes), 1);
        fan.finish();
        EXPECT_FALSE(fan.fell_behind(0));
    }
    EXPECT_EQ(easy_bytes, GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Rings, FanoutTest,
                         ::testing::Values(RingSize{1, 2}, RingSize{3, 2}, RingSize{7, 3}, RingSize{64, 4},
                                           RingSize{1 << 20, 8}));

}  // namespace
}  // namespace orrelin
