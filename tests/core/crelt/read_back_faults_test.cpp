// The data signer over an output that fails under it: a byte changed between the two passes (also
// with four more changed so that the CRC-32C holds), a read-back cut short or answering other bytes
// to one of its two readers, a write refused at some piece. Whatever happens, finish() either throws the
// error the signer defines or answers two signatures over exactly the bytes that were put, and no thread
// outlives it.
#include "core/crelt/data_signer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/crc32c.hpp"
#include "core/crypto/openssl.hpp"
#include "core/hybrid.hpp"
#include "core/io/file_sink.hpp"
#include "core/io/output.hpp"
#include "core/keys.hpp"
#include "support/crc32c_edit.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;

// The fanout hands the sink pieces of kRingBytes; the signer reads back kReadBackPiece at a time.
// Out of step, so that the rows below cross both kinds of boundary.
constexpr std::size_t kRingBytes = 1000, kRingCount = 3, kReadBackPiece = 1536;
constexpr std::size_t kDsaS1Offset = 32 + 32 + 64;  // sk = rho || K || tr || s1 || s2 || t0

using test_support::letters;

// The reader a read-back fault is shown to: ML-DSA-65's follower reads on a thread of its own,
// Ed25519's second pass on the thread that calls finish().
enum class Reader { Both, Follower, SecondPass };

enum class Fault {
    None,
    ChangeBetweenPasses,  // the byte at `at` of the contents changes after the first pass
    CutShort,             // nothing from `at` of the contents on reads back
    OtherByte,            // the byte at `at` reads back changed; the contents stay as put
    ReadBackThrows,       // reading back the byte at `at` fails (ESTALE)
    PutThrows,            // put number `at` (from 0) fails (ENOSPC) and keeps nothing
    FinalFlushThrows,     // the producer's read_back with nothing asked fails (EFBIG), as a
                          // buffered file's last write does
    // As ChangeBetweenPasses and OtherByte, with the four bytes from `at + 8` changed too so that
    // the data's CRC-32C and length stay as they were.
    CrcKeptChangeBetweenPasses,
    CrcKeptOtherBytes,
};

struct Plan {
    Fault fault = Fault::None;
    std::uint64_t at = 0;
    Reader reader = Reader::Both;
};

// Keeps what is put in memory and fails as its plans say. The thread that makes it is taken to
// be the producer, the one that calls finish().
class FaultySink final : public io::Sink {
public:
    // `data_size`: how much will be put after the head.
    FaultySink(std::string_view head, std::vector<Plan> plans, const fs::path& reported,
               std::size_t data_size)
        : contents_(head.begin(), head.end()),
          plans_(std::move(plans)),
          reported_(reported),
          readable_(contents_.size()),
          producer_(std::this_thread::get_id()) {
        // What a CRC-keeping edit XORs into the contents: the same whatever the data is, since the
        // CRC's change depends only on the bits flipped and where they lie.
        for (const Plan& p : plans_) {
            Bytes mask(head.size() + data_size);
            if (p.fault == Fault::CrcKeptChangeBetweenPasses || p.fault == Fault::CrcKeptOtherBytes) {
                const auto data = std::span(mask).subspan(head.size());
                test_support::edit_keeping_crc32c(data, p.at - head.size(), p.at - head.size() + 8);
                EXPECT_EQ(crc32c::extend(0, data), crc32c::extend(0, Bytes(data_size))) << "the CRC changed";
            }
            masks_.push_back(std::move(mask));
        }
    }

    void put(ByteView piece) override {
        std::lock_guard<std::mutex> hold(lock_);
        for (const Plan& p : plans_)
            if (p.fault == Fault::PutThrows && puts_ == p.at) io::fail_os(ENOSPC, reported_);
        ++puts_;
        contents_.insert(contents_.end(), piece.begin(), piece.end());
        readable_ = contents_.size();
    }

    void sync() override {}

    std::size_t read_back(std::uint64_t offset, std::span<std::uint8_t> out) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (out.empty()) {
            for (const Plan& p : plans_)
                if (p.fault == Fault::FinalFlushThrows) io::fail_os(EFBIG, reported_);
            return 0;
        }
        const bool follower = std::this_thread::get_id() != producer_;
        auto shown = [&](const Plan& p) {
            return p.reader == Reader::Both || (p.reader == Reader::Follower) == follower;
        };
        std::uint64_t end = contents_.size();
        for (const Plan& p : plans_)
            if (shown(p) && p.fault == Fault::CutShort) end = std::min(end, p.at);
        if (offset >= end) return 0;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), end - offset));
        auto covered = [&](const Plan& p, Fault fault) {
            return p.fault == fault && shown(p) && p.at >= offset && p.at < offset + n;
        };
        for (const Plan& p : plans_)
            if (covered(p, Fault::ReadBackThrows)) io::fail_os(ESTALE, reported_);
        std::memcpy(out.data(), contents_.data() + offset, n);
        for (std::size_t i = 0; i < plans_.size(); ++i) {
            const Plan& p = plans_[i];
            if (covered(p, Fault::OtherByte)) out[p.at - offset] ^= 0x01;
            if (p.fault == Fault::CrcKeptOtherBytes && shown(p))
                for (std::size_t k = 0; k < n; ++k) out[k] ^= masks_[i][offset + k];
        }
        return n;
    }

    std::uint64_t readable() const noexcept override { return readable_.load(); }

    // Runs between the passes.
    void change_between_passes() {
        std::lock_guard<std::mutex> hold(lock_);
        for (std::size_t i = 0; i < plans_.size(); ++i) {
            const Plan& p = plans_[i];
            if (p.fault == Fault::ChangeBetweenPasses && p.at < contents_.size()) contents_[p.at] ^= 0x20;
            if (p.fault == Fault::CrcKeptChangeBetweenPasses)
                for (std::size_t k = 0; k < contents_.size(); ++k) contents_[k] ^= masks_[i][k];
        }
    }

    std::string contents() const {
        std::lock_guard<std::mutex> hold(lock_);
        return {contents_.begin(), contents_.end()};
    }

private:
    mutable std::mutex lock_;
    Bytes contents_;
    const std::vector<Plan> plans_;
    std::vector<Bytes> masks_;  // for each plan, what a CRC-keeping edit XORs into the contents
    const fs::path& reported_;
    std::atomic<std::uint64_t> readable_;
    std::size_t puts_ = 0;
    const std::thread::id producer_;
};

// What finish() must do: answer both signatures (no kind), or throw exactly this.
struct Expected {
    std::optional<ErrorKind> kind;
    std::string message;
};

const Expected kSigned{};
const Expected kMalformedKey{ErrorKind::PqcFailure, "ML-DSA-65 signing failed: the secret key is malformed"};
const Expected kEd25519Differs{
    ErrorKind::OSError,
    "the data read back for the Ed25519 signature differs from the data signed; nothing was signed"};
const Expected kMlDsaDiffers{
    ErrorKind::OSError,
    "the data read back for the ML-DSA-65 signature differs from the data written; nothing was signed"};
const Expected kCutShort{ErrorKind::OSError, "[Errno 5] Input/output error: 'out.crelt'"};
const Expected kReadFails{ErrorKind::OSError, "[Errno 116] Stale file handle: 'out.crelt'"};
const Expected kPutFails{ErrorKind::OSError, "[Errno 28] No space left on device: 'out.crelt'"};
const Expected kFlushFails{ErrorKind::OSError, "[Errno 27] File too large: 'out.crelt'"};

struct Keys : test_support::SigningKeys {
    SecretBytes ml_dsa_malformed;
};

const Keys& keys() {
    static const Keys k = [] {
        Keys made{test_support::signing_keys(), {}};
        // An s1 coefficient out of range: the key loads, and fails only when it signs.
        made.ml_dsa_malformed = made.ml_dsa_private;
        made.ml_dsa_malformed[kDsaS1Offset] = 0xff;
        return made;
    }();
    return k;
}

class ReadBackFaults : public ::testing::Test {
protected:
    void SetUp() override {
        // ThreadSanitizer's runtime starts a helper thread of its own with the first thread made;
        // it must be counted before any row is.
        std::thread([] {}).join();
        was_ring_ = stream::set_ring({kRingBytes, kRingCount});
        was_piece_ = stream::set_read_back_piece(kReadBackPiece);
    }
    void TearDown() override {
        stream::set_ring(was_ring_);
        stream::set_read_back_piece(was_piece_);
    }

    stream::Ring was_ring_;
    std::size_t was_piece_ = 0;
};

// In the file, the data's text follows a head that is not part of the signed bytes.
const std::string kHead = "{\n  \"version\": 1,\n  \"encrypted_data\": \"";
const crelt::Around kAround{"{\"encrypted_data\":\"", "\",\"version\":1}"};

// Signs `data` through a FaultySink that follows `plans`; checks the outcome against `expected`,
// and any signatures against the bytes put, whatever was expected.
void sign_through(const std::string& data, const std::vector<Plan>& plans, ByteView ml_dsa_key,
                  const Expected& expected) {
    const fs::path reported = "out.crelt";
    const std::size_t threads_before = test_support::threads_settled(1);
    FaultySink sink(kHead, plans, reported, data.size());
    ed25519::TwoPassSigner ed25519(keys().ed25519_private);
    const pqc::Signature ml_dsa("ML-DSA-65", ml_dsa_key);
    pqc::Signature::Stream ml_dsa_stream = ml_dsa.sign_stream();
    std::optional<SignaturePair> signatures;
    std::optional<Error> error;
    {
        crelt::DataSigner signer(
            {ed25519, ml_dsa, ml_dsa_stream}, kAround, sink, kHead.size(), reported, [](double) {},
            data.size());
        // In pieces of another size again, as the sealer hands its text over.
        for (std::size_t at = 0; at < data.size(); at += 700)
            signer.put(std::string_view(data).substr(at, 700));
        try {
            signatures = signer.finish([&] { sink.change_between_passes(); });
            EXPECT_EQ(signer.data_size(), data.size());
        } catch (const Error& e) {
            error = e;
        }
        EXPECT_EQ(test_support::threads_settled(threads_before), threads_before)
            << "a thread outlives finish()";
    }
    EXPECT_EQ(test_support::threads_settled(threads_before), threads_before)
        << "a thread outlives the signer";

    const std::string outcome = error ? std::string(error->name()) + ": " + error->message() : "signed";
    EXPECT_EQ(outcome,
              expected.kind ? std::string(kind_name(*expected.kind)) + ": " + expected.message : "signed");
    if (!signatures) return;
    EXPECT_TRUE(sink.contents().substr(kHead.size()) == data) << "the file's data is not what was put";
    const std::string signed_bytes = kAround.before + data + kAround.after;
    EXPECT_TRUE(
        ossl::ed25519_verify(keys().ed25519_public, as_bytes(signed_bytes), signatures->ed25519_signature))
        << "Ed25519 signature not over the bytes put";
    EXPECT_TRUE(pqc::Signature("ML-DSA-65")
                    .verify(as_bytes(signed_bytes), signatures->ml_dsa_65_signature, keys().ml_dsa_public))
        << "ML-DSA-65 signature not over the bytes put";
}

TEST_F(ReadBackFaults, EveryFaultIsItsErrorOrTwoSignaturesOverWhatWasPut) {
    // Eight pieces of the ring (the last one short); the read-back's pieces end at 1536, 3072,
    // 4608 and 6144, the ring's at every thousand.
    constexpr std::size_t kSize = 7 * kRingBytes + 123, kSmall = 500;
    const std::uint64_t h = kHead.size();
    struct Row {
        const char* name;
        std::size_t size;
        Plan plan;
        Expected good_key, malformed_key;
        Plan also = {};  // a second fault at once
    };
    const Row rows[] = {
        {"no fault", kSize, {}, kSigned, kMalformedKey},
        {"no fault, no data", 0, {}, kSigned, kMalformedKey},
        {"no fault, less than a piece", kSmall, {}, kSigned, kMalformedKey},

        {"the head, not signed here, changes between the passes",
         kSize,
         {Fault::ChangeBetweenPasses, 3},
         kSigned,
         kMalformedKey},
        {"the first byte changes between the passes",
         kSize,
         {Fault::ChangeBetweenPasses, h},
         kEd25519Differs,
         kEd25519Differs},
        {"the first byte of a ring piece changes between the passes",
         kSize,
         {Fault::ChangeBetweenPasses, h + 3 * kRingBytes},
         kEd25519Differs,
         kEd25519Differs},
        {"the last byte of a read-back piece changes between the passes",
         kSize,
         {Fault::ChangeBetweenPasses, h + 2 * kReadBackPiece - 1},
         kEd25519Differs,
         kEd25519Differs},
        {"the last byte changes between the passes",
         kSize,
         {Fault::ChangeBetweenPasses, h + kSize - 1},
         kEd25519Differs,
         kEd25519Differs},

        // A CRC-32C would hold here: the keyed check must not.
        {"bytes change between the passes, the CRC-32C kept",
         kSize,
         {Fault::CrcKeptChangeBetweenPasses, h + 2 * kRingBytes + 5},
         kEd25519Differs,
         kEd25519Differs},
        {"the last bytes change between the passes, the CRC-32C kept",
         kSize,
         {Fault::CrcKeptChangeBetweenPasses, h + kSize - 12},
         kEd25519Differs,
         kEd25519Differs},
        {"the follower reads other bytes, the CRC-32C kept",
         kSize,
         {Fault::CrcKeptOtherBytes, h + kReadBackPiece - 6, Reader::Follower},
         kMlDsaDiffers,
         kMlDsaDiffers},
        {"the second pass reads other bytes, the CRC-32C kept",
         kSize,
         {Fault::CrcKeptOtherBytes, h + 100, Reader::SecondPass},
         kEd25519Differs,
         kEd25519Differs},

        {"the read-back ends where the data does",
         kSize,
         {Fault::CutShort, h + kSize},
         kSigned,
         kMalformedKey},
        {"the read-back is cut before the data", kSize, {Fault::CutShort, h}, kCutShort, kCutShort},
        {"the read-back is cut inside a piece of both",
         kSize,
         {Fault::CutShort, h + 2500},
         kCutShort,
         kCutShort},
        {"the read-back is cut at a read-back piece",
         kSize,
         {Fault::CutShort, h + 3 * kReadBackPiece},
         kCutShort,
         kCutShort},
        {"the read-back is cut one byte short",
         kSize,
         {Fault::CutShort, h + kSize - 1},
         kCutShort,
         kCutShort},
        {"the follower's read-back is cut short",
         kSize,
         {Fault::CutShort, h + 4000, Reader::Follower},
         kCutShort,
         kCutShort},
        {"the second pass's read-back is cut short",
         kSize,
         {Fault::CutShort, h + 4000, Reader::SecondPass},
         kCutShort,
         kCutShort},

        {"the follower reads another first byte",
         kSize,
         {Fault::OtherByte, h, Reader::Follower},
         kMlDsaDiffers,
         kMlDsaDiffers},
        {"the follower reads another byte at a read-back piece",
         kSize,
         {Fault::OtherByte, h + 4 * kReadBackPiece, Reader::Follower},
         kMlDsaDiffers,
         kMlDsaDiffers},
        {"the follower reads another last byte",
         kSize,
         {Fault::OtherByte, h + kSize - 1, Reader::Follower},
         kMlDsaDiffers,
         kMlDsaDiffers},
        {"the second pass reads another byte at a ring piece",
         kSize,
         {Fault::OtherByte, h + 5 * kRingBytes - 1, Reader::SecondPass},
         kEd25519Differs,
         kEd25519Differs},
        {"the second pass reads another last byte",
         kSize,
         {Fault::OtherByte, h + kSize - 1, Reader::SecondPass},
         kEd25519Differs,
         kEd25519Differs},
        {"both read another byte", kSize, {Fault::OtherByte, h + 2000}, kEd25519Differs, kEd25519Differs},

        // Each reader meets a fault of its own: Ed25519's error is the one reported.
        {"the second pass reads another byte, the follower's read-back is cut short",
         kSize,
         {Fault::OtherByte, h + 100, Reader::SecondPass},
         kEd25519Differs,
         kEd25519Differs,
         {Fault::CutShort, h + 6000, Reader::Follower}},
        {"the second pass's read-back is cut short, the follower reads another byte",
         kSize,
         {Fault::CutShort, h + 6000, Reader::SecondPass},
         kCutShort,
         kCutShort,
         {Fault::OtherByte, h + 100, Reader::Follower}},
        {"a byte changes between the passes, the follower reads another",
         kSize,
         {Fault::ChangeBetweenPasses, h + kSize - 2},
         kEd25519Differs,
         kEd25519Differs,
         {Fault::OtherByte, h + 2, Reader::Follower}},

        {"reading back fails", kSize, {Fault::ReadBackThrows, h + 5000}, kReadFails, kReadFails},
        {"the follower's reading back fails",
         kSize,
         {Fault::ReadBackThrows, h + 5000, Reader::Follower},
         kReadFails,
         kReadFails},

        {"the first put fails", kSize, {Fault::PutThrows, 0}, kPutFails, kMalformedKey},
        {"a middle put fails", kSize, {Fault::PutThrows, 4}, kPutFails, kMalformedKey},
        {"the last put fails", kSize, {Fault::PutThrows, 7}, kPutFails, kMalformedKey},
        {"the only put fails", kSmall, {Fault::PutThrows, 0}, kPutFails, kMalformedKey},
        {"the final flush fails", kSize, {Fault::FinalFlushThrows}, kFlushFails, kMalformedKey},
        {"the final flush fails, no data", 0, {Fault::FinalFlushThrows}, kFlushFails, kMalformedKey},
    };
    for (const Row& row : rows) {
        const std::string data = letters(row.size);
        {
            SCOPED_TRACE(std::string(row.name) + ", good ML-DSA-65 key");
            sign_through(data, {row.plan, row.also}, keys().ml_dsa_private, row.good_key);
        }
        {
            SCOPED_TRACE(std::string(row.name) + ", malformed ML-DSA-65 key");
            sign_through(data, {row.plan, row.also}, keys().ml_dsa_malformed, row.malformed_key);
        }
    }
}

// Through the whole encryption, with a real file that may not grow beyond a limit: the error the
// signer defines, and nothing at the target, no temporary file left.
TEST_F(ReadBackFaults, EncryptionThatCannotWriteItsFilePublishesNothing) {
    stream::set_ring(was_ring_);
    stream::set_read_back_piece(was_piece_);
    const fs::path dir = fs::temp_directory_path() / ("orrelin_read_back_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct Remove {
        fs::path dir;
        ~Remove() { fs::remove_all(dir); }
    } remove{dir};
    const HybridKeypair &sender = test_support::two_keypairs().sender,
                        &recipient = test_support::two_keypairs().recipient;
    SecretBytes malformed = sender.ml_dsa_65_private_key;
    malformed[kDsaS1Offset] = 0xff;
    const fs::path out = dir / "out.crelt";
    const std::string too_large = "OSError: [Errno 27] File too large: '" + out.string() + "'";
    const std::string malformed_key = "PqcFailure: " + kMalformedKey.message;

    struct Row {
        const char* name;
        std::size_t input_size;
        rlim_t file_limit;
        std::string good_key, malformed_key;
    };
    // The output layer gathers 256 KiB before it writes: a small file's only write is the flush
    // before the read-back, a large one's first write comes with a piece of the data.
    const Row rows[] = {
        {"a write of the data fails", 600 * 1024, 128 * 1024, too_large, malformed_key},
        {"the flush before the read-back fails", 10 * 1024, 4 * 1024, too_large, malformed_key},
    };
    for (const Row& row : rows) {
        test_support::write_file(dir / "in", letters(row.input_size));
        for (const bool good : {true, false}) {
            SCOPED_TRACE(std::string(row.name) +
                         (good ? ", good ML-DSA-65 key" : ", malformed ML-DSA-65 key"));
            const std::string outcome = test_support::in_child([&] {
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{row.file_limit, row.file_limit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
                io::set_unnamed_temporaries(false);  // a temporary left behind would show
                std::string report;
                try {
                    hybrid_encrypt_file(dir / "in", out, {recipient.public_key, recipient.pqc_public_key},
                                        sender.signing_private_key,
                                        good ? ByteView(sender.ml_dsa_65_private_key) : ByteView(malformed));
                    report = "encrypted";
                } catch (const Error& e) {
                    report = std::string(e.name()) + ": " + e.message();
                }
                std::vector<std::string> left;
                for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename());
                std::sort(left.begin(), left.end());
                report += "; left:";
                for (const std::string& name : left) report += " " + name;
                return report;
            });
            EXPECT_EQ(outcome, (good ? row.good_key : row.malformed_key) + "; left: in");
        }
    }
}

}  // namespace
}  // namespace orrelin
