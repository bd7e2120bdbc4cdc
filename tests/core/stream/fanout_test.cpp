/*
 * Checks a fan-out that hands each piece put on a channel to the consumers whose mask includes it,
 * through a ring of slots. The parameterised tests set the ring for the whole process before
 * building a Fanout and restore it afterwards, so the same checks run from one-byte slots up to
 * large ones. Data goes in by put(), and finish() returns one exception pointer per consumer, null
 * where it succeeded.
 */
#include "core/stream/fanout.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "core/sys/sys.hpp"

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace orrelin {
namespace {

struct RingSize {
    std::size_t bytes, count;
};

class FanoutTest : public ::testing::TestWithParam<RingSize> {
protected:
    // set_ring() returns the ring it replaces, which TearDown needs to put back.
    void SetUp() override { was_ = stream::set_ring({GetParam().bytes, GetParam().count}); }
    void TearDown() override { stream::set_ring(was_); }
    stream::Ring was_;
};

// Three consumers on two channels see exactly their channels' bytes, in order, whatever the ring.
TEST_P(FanoutTest, EveryConsumerSeesItsChannelsInOrder) {
    // Seeding from the parameters makes a failure repeatable for its ring: {64, 4} gives 1988.
    std::mt19937 rng(GetParam().bytes * 31 + GetParam().count);
    std::string a_and_b, only_b, all_seen[3];
    std::vector<stream::Fanout::Consumer> consumers;
    // Masks are bit sets: the first consumer takes channel 1, the second channel 2, and the third
    // both, interleaved in put order.
    const unsigned masks[3] = {1, 2, 3};
    for (int i = 0; i < 3; ++i)
        consumers.push_back({masks[i], [&, i](ByteView p) { all_seen[i].append(p.begin(), p.end()); }});
    std::string expected[3];
    {
        stream::Fanout fan(std::move(consumers));
        for (int piece = 0; piece < 300; ++piece) {
            // Lengths run from 0 to 39, so empty pieces are included.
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
    // seen was at most 100 before the call that threw, which added one delivery. With 7-byte slots
    // the bound is 1100; with 1 << 20 all 10000 bytes may arrive at once.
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
    // Without finish() the consumer may have seen nothing, a part or the whole, so only the upper
    // bound holds.
    EXPECT_LE(seen, 5000u);
}

#if defined(__linux__)
// A consumer that yields runs at a lower priority than one that does not, on threads of their own.
TEST(Fanout, AYieldingConsumerGivesWayToTheOthers) {
    if (!sys::abilities().thread_priorities) GTEST_SKIP() << "this system layer keeps no priority per thread";
    auto nice_here = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
    if (nice_here() >= 10) GTEST_SKIP() << "the tests already run at nice " << nice_here();
    // Nice values run from -20 to 19, so -100 marks a callback that never ran and fails the checks
    // below.
    int pacing = -100, yielding = -100;
    stream::Fanout fan(
        {{1, [&](ByteView) { pacing = nice_here(); }}, {1, [&](ByteView) { yielding = nice_here(); }, true}});
    const std::uint8_t byte = 1;
    fan.put(ByteView(&byte, 1), 1);
    for (const std::exception_ptr& e : fan.finish()) EXPECT_FALSE(e);
    EXPECT_EQ(pacing, nice_here());
    // A higher nice value means a lower priority.
    EXPECT_GT(yielding, pacing);
}
#endif

// The last ring holds a whole test's data in one slot; the first splits it into single bytes.
INSTANTIATE_TEST_SUITE_P(Rings, FanoutTest,
                         ::testing::Values(RingSize{1, 2}, RingSize{3, 2}, RingSize{7, 3}, RingSize{64, 4},
                                           RingSize{1 << 20, 8}));

}  // namespace
}  // namespace orrelin
