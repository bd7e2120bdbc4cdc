// The engine's threads at every boundary of their buffers: round trips through rings shrunk around
// the data's text, with the background flushes running beside every write. Run under
// ThreadSanitizer by scripts/tsan; elsewhere they check the same bytes at the same boundaries.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto/fernet.hpp"
#include "core/hybrid.hpp"
#include "core/io/file_sink.hpp"
#include "core/io/input.hpp"
#include "core/io/output.hpp"
#include "core/io/pending.hpp"
#include "core/io/spool_sink.hpp"
#include "core/keys.hpp"
#include "core/stream/fanout.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::write_file;

std::string pattern(std::size_t n) {
    return test_support::pattern(n, 167, 509);
}

// Every progress call, in the order made. Deliberately unlocked: the engine promises one call at
// a time, and ThreadSanitizer reports two at once on this vector.
struct ProgressLog {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    Progress callback() {
        return [this](std::uint64_t done, std::uint64_t total) {
            calls.emplace_back(done, total);
            return true;
        };
    }
};

void expect_rising_to(const ProgressLog& log, std::uint64_t total) {
    ASSERT_FALSE(log.calls.empty());
    std::uint64_t last = 0;
    for (const auto& [done, t] : log.calls) {
        EXPECT_EQ(t, total);
        EXPECT_GE(done, last);
        last = done;
    }
    EXPECT_EQ(log.calls.back().first, total);
}

// The ring's slot, from the data's text: one byte, one short of the whole text, the whole text,
// one more, and a seventh of it (several slots, the last one partly filled).
enum class Slot { OneByte, TextLessOne, Text, TextPlusOne, Seventh };

std::size_t slot_bytes(Slot slot, std::uint64_t text) {
    switch (slot) {
        case Slot::OneByte:
            return 1;
        case Slot::TextLessOne:
            return static_cast<std::size_t>(text - 1);
        case Slot::Text:
            return static_cast<std::size_t>(text);
        case Slot::TextPlusOne:
            return static_cast<std::size_t>(text + 1);
        case Slot::Seventh:
            return static_cast<std::size_t>(text / 7 + 1);
    }
    return 1;
}

struct Case {
    std::size_t plaintext;
    Slot slot;
    std::size_t count;  // slots in the ring
};

class EngineThreads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sender_ = &test_support::two_keypairs().sender;
        recipient_ = &test_support::two_keypairs().recipient;
    }
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("orrelin_threads_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // A background flush after every write: the flusher runs beside the writer all the time.
        step_was_ = io::set_sync_step(1);
    }
    void TearDown() override {
        io::set_sync_step(step_was_);
        fs::remove_all(dir_);
    }

    void encrypt(const fs::path& in, const fs::path& out, const Progress& progress = {}) {
        hybrid_encrypt_file(in, out, {recipient_->public_key, recipient_->pqc_public_key},
                            sender_->signing_private_key, sender_->ml_dsa_65_private_key, progress);
    }
    void decrypt(const fs::path& in, const fs::path& out, const Progress& progress = {}) {
        ::testing::internal::CaptureStdout();
        try {
            hybrid_decrypt_file(in, out, *recipient_, sender_->signing_public_key,
                                sender_->ml_dsa_65_public_key, progress);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Signature verified successfully.\n");
    }

    static const HybridKeypair* sender_;
    static const HybridKeypair* recipient_;
    fs::path dir_;
    std::uint64_t step_was_ = 0;
};
const HybridKeypair* EngineThreads::sender_ = nullptr;
const HybridKeypair* EngineThreads::recipient_ = nullptr;

// The ring set for one scope, and the one before it back after it, also on a failure.
class RingScope {
public:
    explicit RingScope(stream::Ring ring) : was_(stream::set_ring(ring)) {}
    RingScope(const RingScope&) = delete;
    RingScope& operator=(const RingScope&) = delete;
    ~RingScope() { stream::set_ring(was_); }

private:
    stream::Ring was_;
};

TEST_F(EngineThreads, RoundTripsThroughRingsAroundTheDataText) {
    constexpr std::size_t kMiB = 1 << 20;
    const Case cases[] = {
        {0, Slot::OneByte, 2},
        {0, Slot::Text, 2},
        {1, Slot::OneByte, 2},
        {1, Slot::TextLessOne, 2},
        {1, Slot::TextPlusOne, 3},
        {4095, Slot::TextLessOne, 2},
        {4095, Slot::Text, 2},
        {4095, Slot::TextPlusOne, 2},
        {4095, Slot::Seventh, 3},
        {4096, Slot::OneByte, 3},
        // Beyond the output's own buffer and the input's piece: whole pieces and a part of one.
        {300001, Slot::TextLessOne, 2},
        {300001, Slot::Seventh, 2},
        {kMiB - 1, Slot::Seventh, 3},
        {kMiB, Slot::Text, 2},
        {kMiB + 1, Slot::TextPlusOne, 2},
        // Several of every piece: the ML-DSA-65 follower reads back while the writer still writes.
        {3 * kMiB + 5, Slot::Seventh, 4},
        {3 * kMiB + 5, Slot::TextLessOne, 2},
    };
    for (const Case& c : cases) {
        const std::uint64_t text = fernet::DataSealer::text_size(c.plaintext);
        const std::size_t bytes = slot_bytes(c.slot, text);
        SCOPED_TRACE(std::to_string(c.plaintext) + " bytes of plaintext, " + std::to_string(text) +
                     " of text, ring of " + std::to_string(c.count) + " x " + std::to_string(bytes));
        const RingScope ring({bytes, c.count});
        const std::string plain = pattern(c.plaintext);
        write_file(dir_ / "in", plain);

        ProgressLog encrypting, decrypting;
        encrypt(dir_ / "in", dir_ / "in.crelt", encrypting.callback());
        expect_rising_to(encrypting, c.plaintext);
        decrypt(dir_ / "in.crelt", dir_ / "out", decrypting.callback());
        expect_rising_to(decrypting, fs::file_size(dir_ / "in.crelt"));
        EXPECT_TRUE(read_file(dir_ / "out") == plain);
    }
}

// An output that stops growing midway fails its writer's thread while the others go on; each
// operation still stops, leaves the old target, and takes its threads down with it.
TEST_F(EngineThreads, AWriterThatFailsMidwayStopsTheOperation) {
    const std::string plain = pattern(600001);
    write_file(dir_ / "in", plain);
    encrypt(dir_ / "in", dir_ / "in.crelt");
    const std::uint64_t text = fernet::DataSealer::text_size(plain.size());
    // Files may not grow beyond a third of the data: the first whole write of the output fails.
    const rlim_t limit = plain.size() / 3;
    for (const Case& c : {Case{plain.size(), Slot::Seventh, 3}, Case{plain.size(), Slot::TextLessOne, 2},
                          Case{plain.size(), Slot::TextPlusOne, 2}}) {
        const std::size_t bytes = slot_bytes(c.slot, text);
        SCOPED_TRACE("ring of " + std::to_string(c.count) + " x " + std::to_string(bytes));
        const RingScope ring({bytes, c.count});
        write_file(dir_ / "old.crelt", "old crelt");
        write_file(dir_ / "old.out", "old plaintext");
        const std::string encrypted = test_support::in_child([&] {
            rlimit lim{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &lim);
            encrypt(dir_ / "in", dir_ / "old.crelt");
            return std::string("encrypted");
        });
        EXPECT_TRUE(encrypted.starts_with("OSError: [Errno 27] ")) << encrypted;
        const std::string decrypted = test_support::in_child([&] {
            rlimit lim{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &lim);
            decrypt(dir_ / "in.crelt", dir_ / "old.out");
            return std::string("decrypted");
        });
        EXPECT_TRUE(decrypted.starts_with("OSError: [Errno 27] ")) << decrypted;
        EXPECT_EQ(read_file(dir_ / "old.crelt"), "old crelt");
        EXPECT_EQ(read_file(dir_ / "old.out"), "old plaintext");
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"in", "in.crelt", "old.crelt", "old.out"}));
}

}  // namespace
}  // namespace orrelin
