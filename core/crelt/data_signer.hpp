// Both signatures over signed bytes made of a known beginning, a data text produced in pieces,
// and a known end, while the data goes into the output file: in constant memory, whatever the
// data's size.
//
// Ed25519's first pass takes each piece as it is made, beside the file's writer, each on a thread
// of its own; its second pass reads the data back from the file. ML-DSA-65, the slowest hash,
// follows the data into the file on a thread that gives way to the others, so that Ed25519's two
// passes, one after the other, set the pace. Both readers check, with a key drawn for each
// signing, that they read what was written: nothing is signed over bytes changed in the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/crelt/members.hpp"
#include "core/crypto/ed25519.hpp"
#include "core/crypto/same_passes.hpp"
#include "core/io/errors.hpp"
#include "core/io/sink.hpp"
#include "core/pqc/oqs.hpp"
#include "core/stream/fanout.hpp"
#include "core/stream/follower.hpp"

namespace orrelin::crelt {

class DataSigner {
public:
    struct Signers {
        ed25519::TwoPassSigner& ed25519;
        const pqc::Signature& ml_dsa;  // the key, to try it when nothing can be signed
        pqc::Signature::Stream& ml_dsa_stream;
    };

    // The data goes to `sink` from `data_offset` on (what is before it is there already).
    // `progress` hears the fraction done; `expected` is the data's length when known (else 0).
    DataSigner(Signers signers, const Around& signed_around, io::Sink& sink, std::uint64_t data_offset,
               const std::filesystem::path& reported, std::function<void(double)> progress,
               std::uint64_t expected);
    DataSigner(const DataSigner&) = delete;
    DataSigner& operator=(const DataSigner&) = delete;
    // Without finish(), everything stops where it is.
    ~DataSigner();

    // The next piece of the data.
    void put(std::string_view text);
    // After the last piece: both signatures. Errors in the order signing reports them: Ed25519's,
    // then ML-DSA-65's, and an error of the file before either could read back, its last write's
    // included (after a malformed ML-DSA-65 key's). `between_passes`, if set, runs after the first
    // pass (a test seam).
    SignaturePair finish(const std::function<void()>& between_passes);

    std::uint64_t data_size() const noexcept { return data_size_.load(); }
    // The CRC-32C of the data written, for a json::FileString that points at it in the file.
    std::uint32_t data_crc() const noexcept { return data_crc_; }

private:
    // Reads the data back piece by piece from `from` until `end()` (asked after each piece);
    // answers where it stopped.
    std::uint64_t read_back(std::uint64_t from, const std::function<std::uint64_t()>& end,
                            const std::function<void(ByteView)>& take);
    void follow_with_ml_dsa();

    Signers signers_;
    const Around& around_;
    io::Sink& sink_;
    const std::uint64_t offset_;
    const std::filesystem::path& reported_;
    std::function<void(double)> progress_;
    const std::uint64_t expected_;
    const std::size_t piece_;  // the read-back's (stream::set_read_back_piece), fixed at construction

    std::atomic<std::uint64_t> data_size_{0};
    std::uint32_t data_crc_ = 0;  // the writer's
    const crypto::SamePasses same_;
    crypto::SamePasses::Pass written_{same_};  // the writer's
    crypto::SamePasses::Tag written_tag_{};    // read by the readers once the writer is done
    Bytes ml_dsa_signature_;
    std::exception_ptr ml_dsa_error_;
    stream::Follower follower_;
    std::unique_ptr<stream::Fanout> fanout_;
};

}  // namespace orrelin::crelt
