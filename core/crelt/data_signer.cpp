#include "core/crelt/data_signer.hpp"

#include <algorithm>
#include <cerrno>

#include "core/base/crc32c.hpp"
#include "core/base/scope.hpp"
#include "core/stream/pieces.hpp"

namespace orrelin::crelt {

using stream::bytes_of;

namespace {

// Ed25519's is the message of TwoPassSigner::finish, whose own check is a CRC.
constexpr char kEd25519Differs[] =
    "the data read back for the Ed25519 signature differs from the data signed; nothing was signed";
constexpr char kMlDsaDiffers[] =
    "the data read back for the ML-DSA-65 signature differs from the data written; nothing was signed";

}  // namespace

DataSigner::DataSigner(Signers signers, const Around& signed_around, io::Sink& sink,
                       std::uint64_t data_offset, const std::filesystem::path& reported,
                       std::function<void(double)> progress, std::uint64_t expected)
    : signers_(signers),
      around_(signed_around),
      sink_(sink),
      offset_(data_offset),
      reported_(reported),
      progress_(std::move(progress)),
      expected_(expected),
      piece_(stream::read_back_piece()) {
    signers_.ed25519.update(bytes_of(around_.before));
    signers_.ml_dsa_stream.update(bytes_of(around_.before));
    // It has time: Ed25519's two passes, one after the other, are the longer way.
    follower_.start([this] { follow_with_ml_dsa(); });
    try {
        fanout_ = std::make_unique<stream::Fanout>(std::vector<stream::Fanout::Consumer>{
            {1, [this](ByteView piece) { signers_.ed25519.update(piece); }},
            {1,
             [this](ByteView piece) {
                 sink_.put(piece);
                 // The same pieces as Ed25519's first pass: what is read back must match them.
                 written_.update(piece);
                 data_crc_ = crc32c::extend(data_crc_, piece);
                 data_size_ += piece.size();
                 follower_.wake();
                 if (expected_ > 0)
                     progress_(0.5 * static_cast<double>(data_size_) / static_cast<double>(expected_));
             }},
        });
    } catch (...) {
        follower_.stop();
        throw;
    }
}

DataSigner::~DataSigner() {
    fanout_.reset();
    follower_.stop();
}

void DataSigner::put(std::string_view text) {
    fanout_->put(bytes_of(text), 1);
}

std::uint64_t DataSigner::read_back(std::uint64_t from, const std::function<std::uint64_t()>& end,
                                    const std::function<void(ByteView)>& take) {
    // A file cut short under us.
    return stream::read_back(sink_, offset_, from, end, piece_, take,
                             [this] { io::fail_os(EIO, reported_); });
}

void DataSigner::follow_with_ml_dsa() {
    try {
        crypto::SamePasses::Pass read(same_);
        auto take = [&](ByteView piece) {
            signers_.ml_dsa_stream.update(piece);
            read.update(piece);
        };
        auto in_file = [&] { return std::max(sink_.readable(), offset_) - offset_; };
        std::uint64_t at = 0;
        for (;;) {
            if (!follower_.wait([&] { return in_file() >= at + piece_; })) return;
            if (follower_.completed()) break;
            at = read_back(at, in_file, take);
        }
        read_back(
            at, [&] { return data_size_.load(); }, take);
        // What it read back must be what was written, as for Ed25519's second pass.
        if (!crypto::SamePasses::same(read.finish(), written_tag_)) fail(ErrorKind::OSError, kMlDsaDiffers);
        signers_.ml_dsa_stream.update(bytes_of(around_.after));
        ml_dsa_signature_ = signers_.ml_dsa_stream.sign();
    } catch (...) {
        ml_dsa_error_ = std::current_exception();
    }
}

SignaturePair DataSigner::finish(const std::function<void()>& between_passes) {
    // Whatever finish() throws, the follower is gone by then, not left waiting for the destructor.
    const ScopeExit stop([this] { follower_.stop(); });
    const std::vector<std::exception_ptr> errors = fanout_->finish();
    if (errors[0]) std::rethrow_exception(errors[0]);
    std::exception_ptr unwritten = errors[1];
    if (!unwritten) {
        if (between_passes) between_passes();
        // A sink that gathers its pieces writes the last of them only now.
        try {
            sink_.read_back(0, {});
        } catch (...) {
            unwritten = std::current_exception();
        }
    }
    if (unwritten) {
        // Nothing to read back: the signing key's own error, if any, still comes first.
        signers_.ml_dsa.sign(ByteView{});
        std::rethrow_exception(unwritten);
    }

    // Everything is in the file: Ed25519's second pass reads it back on this thread while
    // ML-DSA-65 finishes on its own.
    written_tag_ = written_.finish();
    follower_.complete();
    SignaturePair signatures;
    std::exception_ptr ed25519_error;
    try {
        ed25519::TwoPassSigner& ed = signers_.ed25519;
        ed.update(bytes_of(around_.after));
        ed.begin_second_pass();
        ed.update_second(bytes_of(around_.before));
        const std::uint64_t total = data_size_.load();
        std::uint64_t hashed = 0;
        crypto::SamePasses::Pass read(same_);
        read_back(
            0, [&] { return total; },
            [&](ByteView piece) {
                ed.update_second(piece);
                read.update(piece);
                hashed += piece.size();
                progress_(0.5 + 0.5 * static_cast<double>(hashed) / static_cast<double>(total));
            });
        // Before S is computed: one nonce over two different messages would give the key away.
        if (!crypto::SamePasses::same(read.finish(), written_tag_)) fail(ErrorKind::OSError, kEd25519Differs);
        ed.update_second(bytes_of(around_.after));
        const ed25519::Signature signature = ed.finish();
        signatures.ed25519_signature.assign(signature.begin(), signature.end());
    } catch (...) {
        ed25519_error = std::current_exception();
    }
    (void)follower_.join();
    if (ed25519_error) std::rethrow_exception(ed25519_error);
    if (ml_dsa_error_) std::rethrow_exception(ml_dsa_error_);
    signatures.ml_dsa_65_signature = std::move(ml_dsa_signature_);
    return signatures;
}

}  // namespace orrelin::crelt
