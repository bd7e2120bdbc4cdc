// The engine under the path functions, over a source and a destination of the test's making: no
// file system between the engine and its output, and a sink that fails at any piece.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine.hpp"
#include "core/keys.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;

using test_support::error_of;
using test_support::pattern;
using test_support::TempFolder;

class MemorySource final : public io::Source {
public:
    explicit MemorySource(std::string data) : data_(std::move(data)) {}
    std::uint64_t size_hint() const noexcept override { return data_.size(); }
    std::size_t read(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min(out.size(), data_.size() - at_);
        std::copy_n(data_.data() + at_, n, out.data());
        at_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t at_ = 0;
};

// Holds what is put in memory; the put numbered `fail_at` (from 0), if any, fails as a full disk.
class MemoryDestination final : public io::Destination, private io::Sink {
public:
    explicit MemoryDestination(std::optional<std::size_t> fail_at = std::nullopt, bool named = false)
        : fail_at_(fail_at), named_(named) {}

    io::Sink& sink() override { return *this; }
    void commit() override { committed = true; }
    bool temporary_is_named() const noexcept override { return named_; }

    std::string contents;
    bool committed = false;

private:
    void put(ByteView piece) override {
        if (fail_at_ && puts_++ == *fail_at_) fail(ErrorKind::OSError, "[Errno 28] No space left on device");
        contents.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    }
    void sync() override {}
    std::size_t read_back(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (offset >= contents.size()) return 0;
        const std::size_t n = std::min<std::size_t>(out.size(), contents.size() - offset);
        std::copy_n(contents.data() + offset, n, out.data());  // `out` may be empty, its data() null
        return n;
    }
    // Nothing is read back while pieces are put: the follower waits for the end.
    std::uint64_t readable() const noexcept override { return 0; }

    std::optional<std::size_t> fail_at_;
    std::size_t puts_ = 0;
    bool named_;
};

// The engine owns the destination it opens: it gets a forwarder to the test's own.
engine::OpenOutput open_into(MemoryDestination& target) {
    struct Forward final : io::Destination {
        explicit Forward(MemoryDestination& d) : d(d) {}
        io::Sink& sink() override { return d.sink(); }
        void commit() override { d.commit(); }
        bool temporary_is_named() const noexcept override { return d.temporary_is_named(); }
        MemoryDestination& d;
    };
    return [&target] { return std::make_unique<Forward>(target); };
}

class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sender_ = &test_support::two_keypairs().sender;
        recipient_ = &test_support::two_keypairs().recipient;
    }

    // The crelt text of `plain`, made by the engine into memory.
    static std::string encrypt(const std::string& plain, MemoryDestination& out) {
        MemorySource in(plain);
        engine::encrypt(in, open_into(out), "out.crelt", {recipient_->public_key, recipient_->pqc_public_key},
                        sender_->signing_private_key, sender_->ml_dsa_65_private_key);
        return out.contents;
    }

    // Decrypts the crelt text `crelt` (from a file: the document reads its strings there) into `out`;
    // the lines the verification callback heard go to `heard`.
    void decrypt(const std::string& crelt, MemoryDestination& out, std::vector<std::string>& heard) {
        const fs::path file = dir_.path() / "in.crelt";
        test_support::write_file(file, crelt);
        const json_file::Document doc = json_file::Document::read(file);
        engine::decrypt(doc, crelt.size(), file, open_into(out), *recipient_, sender_->signing_public_key,
                        sender_->ml_dsa_65_public_key, {},
                        [&](std::string_view line) { heard.emplace_back(line); });
    }

    static const HybridKeypair* sender_;
    static const HybridKeypair* recipient_;
    TempFolder dir_{"orrelin-engine"};
};

const HybridKeypair* EngineTest::sender_ = nullptr;
const HybridKeypair* EngineTest::recipient_ = nullptr;

// Through memory both ways, at sizes around the pieces; with a named temporary the decryption
// takes its check-first path. The verification line goes to the callback only, never to stdout.
TEST_F(EngineTest, RoundTripThroughMemoryReportsTheLineToTheCallback) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{(1 << 20) + 7}}) {
        for (const bool named : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (named ? " bytes, named temporary" : " bytes"));
            const std::string plain = pattern(size);
            MemoryDestination sealed;
            const std::string crelt = encrypt(plain, sealed);
            EXPECT_TRUE(sealed.committed);
            MemoryDestination opened(std::nullopt, named);
            std::vector<std::string> heard;
            testing::internal::CaptureStdout();
            decrypt(crelt, opened, heard);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_EQ(heard, std::vector<std::string>{"Signature verified successfully."});
            EXPECT_TRUE(opened.committed);
            EXPECT_TRUE(opened.contents == plain);
        }
    }
}

// A sink that fails at its first, second or a later piece: the failure comes out of the engine
// as it was thrown, and nothing is committed.
TEST_F(EngineTest, ASinkFailingAtAnyPieceFailsTheOperationUncommitted) {
    const std::string plain = pattern((3 << 20) + 11);
    MemoryDestination sealed;
    const std::string crelt = encrypt(plain, sealed);
    for (const std::size_t fail_at : {0, 1, 2, 5}) {
        SCOPED_TRACE("put " + std::to_string(fail_at));
        MemoryDestination enc(fail_at);
        const Error e = error_of([&] { encrypt(plain, enc); });
        EXPECT_EQ(e.kind(), ErrorKind::OSError);
        EXPECT_EQ(e.message(), "[Errno 28] No space left on device");
        EXPECT_FALSE(enc.committed);

        // Decryption: the signatures held, so the line comes before the output's error.
        MemoryDestination dec(fail_at);
        std::vector<std::string> heard;
        const Error d = error_of([&] { decrypt(crelt, dec, heard); });
        EXPECT_EQ(d.message(), "[Errno 28] No space left on device");
        EXPECT_EQ(heard, std::vector<std::string>{"Signature verified successfully."});
        EXPECT_FALSE(dec.committed);
    }
}

}  // namespace
}  // namespace orrelin
