#include "core/hybrid.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <openssl/crypto.h>

#include "core/base64.hpp"
#include "core/crypto/ed25519.hpp"
#include "core/envelope.hpp"
#include "core/fernet.hpp"
#include "core/files.hpp"
#include "core/keys.hpp"
#include "core/openssl.hpp"
#include "core/pqc/oqs.hpp"
#include "core/sys.hpp"

// Large files take a lean path: the plaintext is read in chunks and its token is encoded
// straight into the signed bytes; on decryption the file's own buffer becomes the signed bytes
// and then, decoded in place twice, the plaintext. Both paths give the same files, the same
// checks in the same order, the same errors and the same line on standard output as the
// whole-value steps they stand for.

namespace orrelin {
namespace {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kReadChunk = 1 << 20;
// Room kept free before and after a crelt file's text, so that the signed bytes can be laid
// out around the encrypted data where it already lies.
constexpr std::size_t kSlack = 64 * 1024;
// Below this the whole-value steps are as fast and simpler.
constexpr std::size_t kLeanThreshold = 1 << 20;
constexpr std::size_t kParallelRead = 16 << 20;

constexpr std::string_view kDataMember = "encrypted_data";

#ifdef _WIN32
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

json::Value b64(ByteView bytes) {
    return json::Value(base64::encode(bytes));
}

using json::string_member;

Bytes decode_member(const json::Value& obj, std::string_view name) {
    return base64::decode(string_member(obj, name));
}

void check_format_version(const json::Value& envelope) {
    if (!envelope.is_object()) fail(ErrorKind::WrongType, "a crelt file must hold a JSON object");
    const json::Value* fmt = envelope.find("format_version");
    if (fmt != nullptr && fmt->is_number() && json::number_equals(*fmt, 1)) return;
    const json::Value* tool = envelope.find("tool_version");
    // Shown as Python's str() shows them; an absent format_version reads "None".
    fail(ErrorKind::InvalidValue,
         "Unsupported crelt format_version: " + (fmt ? json::display(*fmt) : "None") +
             " (created by tool_version: " + (tool ? json::display(*tool) : "unknown") +
             "). Please upgrade Orrelin.");
}

bool same_key(ByteView a, ByteView b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void announce_verified() {
    std::cout << "Signature verified successfully.\n" << std::flush;
}

// Splits `text` around the value "" of the one member named `name` (marker `"name"<sep>""`):
// first = up to and including the value's opening quote, second = from its closing quote.
// nullopt unless the marker occurs exactly once.
std::optional<std::pair<std::string_view, std::string_view>> split_at_empty_member(std::string_view text,
                                                                                   std::string_view name,
                                                                                   std::string_view sep) {
    std::string marker;
    marker.append(1, '"').append(name).append(1, '"').append(sep).append("\"\"");
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos || text.find(marker, at + 1) != std::string_view::npos)
        return std::nullopt;
    const std::size_t cut = at + marker.size() - 1;
    return std::make_pair(text.substr(0, cut), text.substr(cut));
}

// ---- Files ----------------------------------------------------------------------------------------

// Opens a file for reading with the errors of files::read_all; `size` is 0 unless it is a
// regular file.
sys::File open_input(const std::filesystem::path& path, bool& regular, std::size_t& size) {
    sys::File in;
    if (const int err = sys::open_read(path, in)) files::fail_os(err, path);
    sys::Info info;
    if (const int err = in.info(info)) files::fail_os(err, path);
    if (info.type == sys::Type::Directory) files::fail_os(EISDIR, path);
    regular = info.type == sys::Type::Regular;
    std::uint64_t n = 0;
    if (regular) {
        if (const int err = in.size(n)) files::fail_os(err, path);
    }
    size = static_cast<std::size_t>(n);
    return in;
}

// Reads n bytes at `offset`; fewer only at the end of the file.
std::size_t read_up_to(sys::File& in, std::uint8_t* out, std::size_t n, std::uint64_t offset,
                       const std::filesystem::path& path) {
    std::size_t got = 0;
    if (const int err = in.read_at(out, n, offset, got)) files::fail_os(err, path);
    return got;
}

// An output that is the input itself would be replaced before the input is read, and the only
// copy lost: refused before anything is read or written.
void refuse_input_as_output(const std::filesystem::path& input, const std::filesystem::path& output) {
    if (files::same_file(input, output))
        fail(ErrorKind::InvalidValue, "The output file '" + output.string() + "' is the input file '" +
                                          input.string() + "'; choose another output file.");
}

// Hands progress to the caller's callback, if any: never backwards, and the end only once the
// work is done.
class ProgressReport {
public:
    explicit ProgressReport(const Progress& callback) : callback_(callback) {}
    void set_total(std::uint64_t total) { total_ = total; }
    std::uint64_t total() const noexcept { return total_; }
    void at(std::uint64_t done) {
        if (!callback_ || done <= last_ || done >= total_) return;
        last_ = done;
        callback_(done, total_);
    }
    void finished() {
        if (callback_) callback_(total_, total_);
    }

private:
    const Progress& callback_;
    std::uint64_t total_ = 0;
    std::uint64_t last_ = 0;
};

// Joins a thread on every way out of a scope.
struct Joiner {
    std::thread& t;
    ~Joiner() {
        if (t.joinable()) t.join();
    }
};

// ---- Encryption -----------------------------------------------------------------------------------

struct Wraps {
    Bytes classical_wrapped_key;
    Bytes pqc_wrapped_key;
    Bytes pqc_ciphertext;
    Bytes ephemeral_public_key;
    Bytes nonce_classical;
    Bytes nonce_pqc;
};

// Steps 3 to 7: the two wraps of the file key's raw bytes.
Wraps wrap_file_key(ByteView raw_key, const RecipientPublicKeys& recipient) {
    Wraps w;
    ossl::X25519Keypair ephemeral = ossl::x25519_generate();
    SecretBytes classical_secret =
        ossl::x25519_shared_secret(ephemeral.private_key, recipient.classical_public_key);
    w.nonce_classical = ossl::random_bytes(kNonceBytes);
    w.classical_wrapped_key = ossl::aes256gcm_seal(classical_secret, w.nonce_classical, raw_key);

    pqc::KeyEncapsulation kem("ML-KEM-768");
    pqc::KeyEncapsulation::Encapsulation enc = kem.encap_secret(recipient.pqc_public_key);
    w.pqc_ciphertext = std::move(enc.ciphertext);
    w.nonce_pqc = ossl::random_bytes(kNonceBytes);
    w.pqc_wrapped_key = ossl::aes256gcm_seal(enc.shared_secret, w.nonce_pqc, raw_key);
    w.ephemeral_public_key = std::move(ephemeral.public_key);
    return w;
}

// Step 8: members 1 to 11 in the writer's order.
json::Object unsigned_envelope(json::Value encrypted_data, const Wraps& w) {
    json::Object env;
    env.push_back({"format_version", json::Value::integer(1)});
    env.push_back({"tool_version", json::Value(_get_version())});
    env.push_back({std::string(kDataMember), std::move(encrypted_data)});
    env.push_back({"classical_wrapped_key", b64(w.classical_wrapped_key)});
    env.push_back({"pqc_wrapped_key", b64(w.pqc_wrapped_key)});
    env.push_back({"pqc_ciphertext", b64(w.pqc_ciphertext)});
    env.push_back({"ephemeral_public_key", b64(w.ephemeral_public_key)});
    env.push_back({"nonce_classical", b64(w.nonce_classical)});
    env.push_back({"nonce_pqc", b64(w.nonce_pqc)});
    env.push_back({"algorithm", json::Value(std::string(kEnvelopeAlgorithm))});
    env.push_back({"signing_algorithm", json::Value(std::string(kSigningAlgorithm))});
    return env;
}

void append_signatures(json::Object& env, const SignaturePair& sigs) {
    env.push_back({"ed25519_signature", b64(sigs.ed25519_signature)});
    env.push_back({"ml_dsa_65_signature", b64(sigs.ml_dsa_65_signature)});
}

json::Value encrypt_whole(Bytes data, const std::filesystem::path& output_file,
                          const RecipientPublicKeys& recipient, ByteView ed25519_key, ByteView ml_dsa_key) {
    SecretString file_key = fernet::generate_key();
    std::string token = fernet::encrypt(file_key, data);
    secure_wipe(data.data(), data.size());
    SecretBytes raw_key = fernet::decode_key(file_key);

    const Wraps w = wrap_file_key(raw_key, recipient);
    json::Value envelope(unsigned_envelope(b64(as_bytes(token)), w));
    std::string().swap(token);

    std::string to_sign = _package_to_sign(envelope);
    SignaturePair sigs = sign_data_ed25519_ml_dsa65(as_bytes(to_sign), ed25519_key, ml_dsa_key);
    std::string().swap(to_sign);

    append_signatures(envelope.as_object(), sigs);
    files::write_file(output_file, as_bytes(json::write_indented(envelope.as_object(), kLineEnd)));
    return envelope;
}

// Encodes a raw token, given in pieces of any size, as URL-safe Base64 text and that text once
// more in standard Base64, straight into `out`.
class DoubleEncoder {
public:
    explicit DoubleEncoder(char* out) : out_(out) {}

    void put(ByteView raw) {
        if (raw_used_ != 0) {
            while (raw_used_ < 3 && !raw.empty()) {
                raw_carry_[raw_used_++] = raw.front();
                raw = raw.subspan(1);
            }
            if (raw_used_ < 3) return;
            put_text(ByteView(raw_carry_, 3));
            raw_used_ = 0;
        }
        const std::size_t whole = raw.size() - raw.size() % 3;
        put_text(raw.first(whole));
        for (std::uint8_t b : raw.subspan(whole)) raw_carry_[raw_used_++] = b;
    }
    void finish() {
        const std::size_t old = text_.size();
        text_.resize(old + base64::encoded_size(raw_used_));
        base64::encode_urlsafe_to(ByteView(raw_carry_, raw_used_), text_.data() + old);
        raw_used_ = 0;
        base64::encode_to(as_bytes(text_), out_ + written_);
        written_ += base64::encoded_size(text_.size());
        text_.clear();
    }
    std::size_t written() const noexcept { return written_; }

private:
    // `raw` is a multiple of 3 bytes: its text has no padding.
    void put_text(ByteView raw) {
        const std::size_t old = text_.size();
        text_.resize(old + base64::encoded_size(raw.size()));
        base64::encode_urlsafe_to(raw, text_.data() + old);
        const std::size_t whole = text_.size() - text_.size() % 3;
        base64::encode_to(as_bytes(std::string_view(text_.data(), whole)), out_ + written_);
        written_ += whole / 3 * 4;
        text_.erase(0, whole);
    }

    char* out_;
    std::size_t written_ = 0;
    std::uint8_t raw_carry_[3] = {};
    std::size_t raw_used_ = 0;
    std::string text_;  // text not yet encoded: at most two characters between pieces
};

// How much of a buffer has been filled, for threads that read it while it is being filled.
class FillLevel {
public:
    struct Abandoned {};

    void advance(std::size_t ready) {
        {
            std::lock_guard lock(mutex_);
            ready_ = ready;
        }
        changed_.notify_all();
    }
    void complete() { end(false); }
    std::size_t ready_now() {
        std::lock_guard lock(mutex_);
        return ready_;
    }
    void abandon() noexcept { end(true); }

    // Blocks until at least `target` bytes are ready or the buffer is complete; returns how many
    // are ready. Throws Abandoned when the filling was given up.
    std::size_t wait_for(std::size_t target) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_ >= target || complete_ || abandoned_; });
        if (abandoned_) throw Abandoned{};
        return ready_;
    }

    // Calls `take` on each newly ready part of `buf` from `from` on until the buffer is complete.
    template <class F>
    void follow(const char* buf, F&& take, std::size_t from = 0) {
        for (std::size_t have = from;;) {
            const std::size_t ready = wait_for(have + 1);
            if (ready == have) return;  // complete
            take(as_bytes(std::string_view(buf + have, ready - have)));
            have = ready;
        }
    }

private:
    void end(bool abandoned) noexcept {
        {
            std::lock_guard lock(mutex_);
            (abandoned ? abandoned_ : complete_) = true;
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t ready_ = 0;
    bool complete_ = false;
    bool abandoned_ = false;
};

// Produces one Fernet token (0x80, time, IV, AES-128-CBC ciphertext, HMAC-SHA256 of all before),
// encoded twice, into `out` on two threads: the caller reads and encrypts, a worker
// authenticates and encodes. The worker reports each piece of text to `progress` and hands it to
// `on_text`; once the token is complete it calls `then`, still on its own thread, so that work
// that must follow the whole token runs there while the caller goes on with other work.
class TokenPipeline {
public:
    TokenPipeline(ByteView key, std::uint64_t time, ByteView iv, char* out, FillLevel& progress,
                  std::function<void(ByteView)> on_text, std::function<void()> then)
        : hmac_(key.first(16)),
          cipher_(key.subspan(16), iv),
          encoder_(out),
          out_(out),
          progress_(progress),
          on_text_(std::move(on_text)),
          then_(std::move(then)) {
        for (std::size_t i = 0; i < kSlots; ++i) {
            slots_[i].data.resize(kSlotBytes + 2 * ossl::kAesBlockBytes);
            free_.push_back(i);
        }
        std::uint8_t header[fernet::kHeaderBytes];
        header[0] = fernet::kVersion;
        for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<std::uint8_t>(time >> (56 - 8 * i));
        std::copy(iv.begin(), iv.end(), header + 9);
        Slot& first = slots_[free_.front()];
        free_.pop_front();
        std::copy(header, header + sizeof header, first.data.begin());
        first.used = sizeof header;
        filled_.push_back(0);
        worker_ = std::thread([this] { work(); });
    }
    TokenPipeline(const TokenPipeline&) = delete;
    TokenPipeline& operator=(const TokenPipeline&) = delete;
    // Without finish(), the token is given up: the worker stops and completes nothing.
    ~TokenPipeline() {
        {
            std::lock_guard lock(mutex_);
            if (!done_) abandoned_ = true;
            done_ = true;
        }
        ready_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    // Encrypts the next plaintext. While no slot is free, `idle` is called as long as it returns
    // true (it has done some other work), before waiting.
    template <class Idle>
    void update(ByteView plaintext, Idle&& idle) {
        while (!plaintext.empty()) {
            const ByteView piece = plaintext.first(std::min(plaintext.size(), kSlotBytes));
            plaintext = plaintext.subspan(piece.size());
            const std::size_t i = take_free(idle);
            slots_[i].used = cipher_.update(piece, slots_[i].data.data());
            submit(i);
        }
    }

    // The padded final block; the worker then adds the tag and completes the token.
    void finish() {
        const std::size_t i = take_free([] { return false; });
        slots_[i].used = cipher_.finish(slots_[i].data.data());
        submit(i);
        stop();
    }

    // Waits for the worker, `then` included; rethrows its failure.
    void join() {
        if (worker_.joinable()) worker_.join();
        if (error_) std::rethrow_exception(error_);
    }

    // The number of characters the token takes.
    std::size_t written() const noexcept { return encoder_.written(); }

private:
    static constexpr std::size_t kSlots = 4;
    static constexpr std::size_t kSlotBytes = 1 << 20;
    struct Slot {
        SecretBytes data;
        std::size_t used = 0;
    };

    template <class Idle>
    std::size_t take_free(Idle&& idle) {
        std::unique_lock lock(mutex_);
        while (free_.empty() && !error_) {
            lock.unlock();
            const bool busy = idle();
            lock.lock();
            if (!busy) ready_.wait(lock, [&] { return !free_.empty() || error_; });
        }
        if (error_) std::rethrow_exception(error_);
        const std::size_t i = free_.front();
        free_.pop_front();
        return i;
    }
    void submit(std::size_t i) {
        {
            std::lock_guard lock(mutex_);
            filled_.push_back(i);
        }
        ready_.notify_all();
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ready_.notify_all();
    }
    void put_text(ByteView raw) {
        const std::size_t before = encoder_.written();
        encoder_.put(raw);
        publish(before);
    }
    void publish(std::size_t before) {
        progress_.advance(encoder_.written());
        on_text_(as_bytes(std::string_view(out_ + before, encoder_.written() - before)));
    }
    void work() {
        try {
            for (;;) {
                std::size_t i;
                {
                    std::unique_lock lock(mutex_);
                    ready_.wait(lock, [&] { return !filled_.empty() || done_; });
                    if (abandoned_) {
                        progress_.abandon();
                        return;
                    }
                    if (filled_.empty()) break;
                    i = filled_.front();
                    filled_.pop_front();
                }
                const ByteView piece(slots_[i].data.data(), slots_[i].used);
                hmac_.update(piece);
                put_text(piece);
                {
                    std::lock_guard lock(mutex_);
                    free_.push_back(i);
                }
                ready_.notify_all();
            }
            const auto tag = hmac_.finish();
            const std::size_t before = encoder_.written();
            encoder_.put(ByteView(tag.data(), tag.size()));
            encoder_.finish();
            publish(before);
            progress_.complete();
            then_();
        } catch (...) {
            progress_.abandon();
            std::lock_guard lock(mutex_);
            error_ = std::current_exception();
            filled_.clear();
            ready_.notify_all();
        }
    }

    ossl::HmacSha256 hmac_;
    ossl::Aes128CbcEncryptor cipher_;
    DoubleEncoder encoder_;
    char* out_;
    FillLevel& progress_;
    std::function<void(ByteView)> on_text_;
    std::function<void()> then_;
    std::array<Slot, kSlots> slots_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::size_t> free_, filled_;
    bool done_ = false;
    bool abandoned_ = false;
    std::exception_ptr error_;
    std::thread worker_;
};

std::uint64_t now_seconds() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

namespace {

json::Value encrypt_file(const std::filesystem::path& input_file, const std::filesystem::path& output_file,
                         const RecipientPublicKeys& recipient_public_keys, ByteView sender_ed25519_signing_private_key,
                         ByteView sender_ml_dsa_65_signing_private_key, ProgressReport& report) {
    bool regular = false;
    std::size_t n = 0;
    sys::File in = open_input(input_file, regular, n);
    report.set_total(n);
    if (!regular || n < kLeanThreshold) {
        return encrypt_whole(files::read_all(input_file), output_file, recipient_public_keys,
                             sender_ed25519_signing_private_key, sender_ml_dsa_65_signing_private_key);
    }

    // The file key and its wraps (steps 2 to 7) come first here, because the signed bytes around
    // the data hold the wraps. A wrap that fails is reported after the input has been read, as in
    // the steps' order: the whole-value path reads the file and then fails at the same step.
    SecretString file_key = fernet::generate_key();
    SecretBytes raw_key = fernet::decode_key(file_key);
    std::optional<Wraps> wraps;
    try {
        wraps = wrap_file_key(raw_key, recipient_public_keys);
    } catch (const Error&) {
        return encrypt_whole(files::read_all(input_file), output_file, recipient_public_keys,
                             sender_ed25519_signing_private_key, sender_ml_dsa_65_signing_private_key);
    }

    // The signed bytes are {"algorithm":…,"classical_wrapped_key":"…","encrypted_data":"<DATA>",…}:
    // head and tail are known now, the data is the token's text encoded once more.
    json::Object env = unsigned_envelope("", *wraps);
    const std::string around = _package_to_sign(json::Value(env));
    const auto parts = split_at_empty_member(around, kDataMember, ":");
    const std::string layout = json::write_indented(env, kLineEnd);
    const auto file_parts = split_at_empty_member(layout, kDataMember, ": ");
    if (!parts || !file_parts) throw std::logic_error("crelt: unexpected layout");
    const ByteView head = as_bytes(parts->first), tail = as_bytes(parts->second);

    const std::size_t data_chars = base64::encoded_size(fernet::token_size(n));
    std::string data;
    data.reserve(data_chars);
    advise_huge_pages(data.data(), data.capacity());
    data.resize(data_chars);

    // The work is spread over two threads: this one reads and encrypts, then hashes the signed
    // bytes for ML-DSA-65, whenever it would otherwise wait and after the input is read; the
    // pipeline's worker authenticates, encodes, takes each new piece of text into the first
    // Ed25519 pass and, once the data is complete, makes the second pass. A third thread writes
    // the file as the data is produced, waiting on the disk most of the time. Keys that cannot
    // sign fail as in sign_data_ed25519_ml_dsa65 (Ed25519's first), but only once the input has
    // been read, and then nothing is written.
    FillLevel progress;
    SignaturePair sigs;
    std::exception_ptr ed_error, ml_error;
    std::optional<ed25519::TwoPassSigner> ed;
    try {
        ed.emplace(sender_ed25519_signing_private_key);
        ed->update(head);
    } catch (...) {
        ed_error = std::current_exception();
    }
    std::optional<pqc::Signature> ml_key;
    std::optional<pqc::Signature::Stream> ml;
    try {
        ml_key.emplace("ML-DSA-65", sender_ml_dsa_65_signing_private_key);
        ml.emplace(ml_key->sign_stream());
        ml->update(head);
    } catch (...) {
        ml_error = std::current_exception();
    }
    const bool can_sign = !ed_error && !ml_error;

    // While this thread would wait, ML-DSA-65 takes up to a step more of the data that is ready;
    // false if there is none.
    std::size_t ml_taken = 0;
    auto ml_take_some = [&] {
        constexpr std::size_t kStep = 256 * 1024;
        const std::size_t ready = progress.ready_now();
        if (!can_sign || ready == ml_taken) return false;
        const std::size_t n = std::min(kStep, ready - ml_taken);
        ml->update(as_bytes(std::string_view(data).substr(ml_taken, n)));
        ml_taken += n;
        return true;
    };

    // Progress counts reading (with encrypting, authenticating, encoding and Ed25519's first pass
    // beside it) as half the work and ML-DSA-65's pass over the signed data, which ends last
    // together with Ed25519's second pass, as the other half.
    auto report_work = [&](std::size_t read, std::size_t hashed) {
        const double part = 0.5 * static_cast<double>(read) / static_cast<double>(n) +
                            0.5 * static_cast<double>(hashed) / static_cast<double>(data_chars);
        report.at(static_cast<std::uint64_t>(part * static_cast<double>(n)));
    };

    // The file: head and data as they come, flushed, then the rest once both signatures exist.
    std::promise<void> signed_promise;
    std::shared_future<void> signed_future = signed_promise.get_future().share();
    std::exception_ptr write_error;
    std::thread file_thread;
    struct SignedOrNot {};  // the signatures will not come: stop writing
    if (can_sign) {
        file_thread = std::thread([&] {
            try {
                files::write_file_with(output_file, [&](files::Sink& sink) {
                    sink.put(as_bytes(file_parts->first));
                    progress.follow(data.data(), [&](ByteView piece) { sink.put(piece); });
                    sink.sync();
                    signed_future.get();
                    json::Object full_env = env;
                    append_signatures(full_env, sigs);
                    const std::string full = json::write_indented(full_env, kLineEnd);
                    sink.put(as_bytes(split_at_empty_member(full, kDataMember, ": ")->second));
                });
            } catch (const FillLevel::Abandoned&) {
            } catch (const SignedOrNot&) {
            } catch (...) {
                write_error = std::current_exception();
            }
        });
    }
    // Every way out of here ends the file thread first, and with it the temporary file.
    bool promise_kept = false;
    auto release_file_thread = [&](bool ok) {
        if (!promise_kept) {
            promise_kept = true;
            if (ok) {
                signed_promise.set_value();
            } else {
                signed_promise.set_exception(std::make_exception_ptr(SignedOrNot{}));
            }
        }
        if (file_thread.joinable()) file_thread.join();
    };
    struct Release {
        std::function<void()> f;
        ~Release() { f(); }
    } release{[&] {
        progress.abandon();
        release_file_thread(false);
    }};

    // Step 2, reading the file in chunks: the token's text goes, encoded once more, into place.
    {
        const Bytes iv = ossl::random_bytes(fernet::kIvBytes);
        TokenPipeline token(
            ByteView(raw_key), now_seconds(), iv, data.data(), progress,
            [&](ByteView text) {
                if (can_sign) ed->update(text);
            },
            [&] {
                if (!can_sign) return;
                ed->update(tail);
                ed->begin_second_pass();
                for (const ByteView piece : {head, as_bytes(data), tail}) ed->update_second(piece);
                const ed25519::Signature sig = ed->finish();
                sigs.ed25519_signature.assign(sig.begin(), sig.end());
            });
        SecretBytes chunk(kReadChunk);
        std::size_t total = 0;
        for (;;) {
            const std::size_t got = read_up_to(in, chunk.data(), chunk.size(), total, input_file);
            if (got == 0) break;
            total += got;
            if (total > n) break;
            token.update(ByteView(chunk.data(), got), ml_take_some);
            report_work(total, ml_taken);
        }
        if (total != n) {
            // The file changed size while it was read: take it whole as it is now.
            progress.abandon();
            release_file_thread(false);
            return encrypt_whole(files::read_all(input_file), output_file, recipient_public_keys,
                                 sender_ed25519_signing_private_key, sender_ml_dsa_65_signing_private_key);
        }
        token.finish();
        if (can_sign) {
            try {
                progress.follow(
                    data.data(),
                    [&](ByteView piece) {
                        for (constexpr std::size_t kStep = 4 << 20; !piece.empty();) {
                            const ByteView part = piece.first(std::min(kStep, piece.size()));
                            ml->update(part);
                            ml_taken += part.size();
                            piece = piece.subspan(part.size());
                            report_work(n, ml_taken);
                        }
                    },
                    ml_taken);
                ml->update(tail);
                sigs.ml_dsa_65_signature = ml->sign();
            } catch (const FillLevel::Abandoned&) {
            } catch (...) {
                ml_error = std::current_exception();
            }
        }
        token.join();
        if (token.written() != data_chars) throw std::logic_error("crelt: token length mismatch");
    }
    if (ed_error) std::rethrow_exception(ed_error);
    if (ml_error) std::rethrow_exception(ml_error);

    // Steps 10 and 11: the rest of the file, now that both signatures exist.
    release_file_thread(true);
    if (write_error) std::rethrow_exception(write_error);
    append_signatures(env, sigs);

    // Step 12: the envelope as written.
    for (json::Member& m : env)
        if (m.name == kDataMember) m.value = json::Value(std::move(data));
    return json::Value(std::move(env));
}

// ---- Decryption -----------------------------------------------------------------------------------

// A crelt file's text with free room before and after it.
struct SlackText {
    std::unique_ptr<std::uint8_t[]> buf;
    std::size_t capacity = 0;
    std::size_t begin = kSlack;  // the text is buf[begin, begin + size)
    std::size_t size = 0;
    std::string_view text() const { return {reinterpret_cast<const char*>(buf.get()) + begin, size}; }
};

// nullopt for files whose size is not known in advance, or that change size while they are
// read (the caller reads them whole).
std::optional<SlackText> read_with_slack(const std::filesystem::path& path) {
    bool regular = false;
    std::size_t expected = 0;
    sys::File in = open_input(path, regular, expected);
    if (!regular) return std::nullopt;
    SlackText t;
    t.capacity = kSlack + expected + kSlack;
    t.buf = std::make_unique_for_overwrite<std::uint8_t[]>(t.capacity);
    advise_huge_pages(t.buf.get(), t.capacity);
    std::uint8_t* const out = t.buf.get() + t.begin;
    // A large file is read in two halves at once: copying it and faulting in fresh memory for it
    // both take time in proportion to its size.
    const std::size_t half = expected >= kParallelRead ? expected / 2 : expected;
    std::size_t second = 0;
    std::exception_ptr second_error;
    std::thread reader;
    if (half < expected) {
        reader = std::thread([&] {
            try {
                second = read_up_to(in, out + half, expected - half, half, path);
            } catch (...) {
                second_error = std::current_exception();
            }
        });
    }
    Joiner join{reader};
    const std::size_t first = read_up_to(in, out, half, 0, path);
    if (reader.joinable()) reader.join();
    if (second_error) std::rethrow_exception(second_error);
    if (first + second != expected) return std::nullopt;
    // One byte more than expected tells a file that grew.
    std::uint8_t probe;
    if (read_up_to(in, &probe, 1, expected, path) != 0) return std::nullopt;
    t.size = expected;
    return t;
}

std::size_t skip_ws(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    return i;
}

// s[i] is a quote; returns the index after the closing quote, or npos.
std::size_t skip_string(std::string_view s, std::size_t i) {
    ++i;
    for (;;) {
        const std::size_t q = s.find('"', i);
        if (q == std::string_view::npos) return q;
        const void* bs = std::memchr(s.data() + i, '\\', q - i);
        if (bs == nullptr) return q + 1;
        i = static_cast<std::size_t>(static_cast<const char*>(bs) - s.data()) + 2;
        if (i > s.size()) return std::string_view::npos;
    }
}

std::size_t skip_value(std::string_view s, std::size_t i) {
    if (i >= s.size()) return std::string_view::npos;
    if (s[i] == '"') return skip_string(s, i);
    if (s[i] == '{' || s[i] == '[') {
        std::size_t depth = 0;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '"') {
                i = skip_string(s, i);
                if (i == std::string_view::npos) return i;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return std::string_view::npos;
    }
    while (i < s.size() && std::strchr(",}] \t\r\n", s[i]) == nullptr) ++i;
    return i;
}

// Whether a byte may stand in a plain JSON string body: printable ASCII other than the quote and
// the backslash, a character that reads as itself and is written back unchanged.
bool plain_char(unsigned char c) noexcept {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

#if defined(__x86_64__) && defined(__GNUC__)
// 32 bytes at a time: signed, the bytes 0x80 to 0xff are below 0x20 too.
__attribute__((target("avx2"))) std::size_t first_non_plain_avx2(const unsigned char* p,
                                                                 std::size_t n) noexcept {
    const __m256i space = _mm256_set1_epi8(0x20), del = _mm256_set1_epi8(0x7f),
                  quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i bad = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpgt_epi8(space, x), _mm256_cmpeq_epi8(x, del)),
            _mm256_or_si256(_mm256_cmpeq_epi8(x, quote), _mm256_cmpeq_epi8(x, backslash)));
        const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(bad));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    return i;
}
#endif

// The index of the first byte of `s` from `from` on that may not stand in a plain string body,
// or s.size(). A data member's body is megabytes long: this is one pass at memory speed.
std::size_t first_non_plain(std::string_view s, std::size_t from) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = from;
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    if (avx2) i += first_non_plain_avx2(p + i, s.size() - i);
#endif
    while (i < s.size() && plain_char(p[i])) ++i;
    return i;
}

// The body of the top-level member `name` when the text is an object in which that member
// occurs once, as a plain string; nullopt otherwise, or when the text is not well formed.
std::optional<std::pair<std::size_t, std::size_t>> find_plain_member(std::string_view s,
                                                                     std::string_view name) {
    std::optional<std::pair<std::size_t, std::size_t>> found;
    std::size_t i = skip_ws(s, 0);
    if (i >= s.size() || s[i] != '{') return std::nullopt;
    i = skip_ws(s, i + 1);
    if (i < s.size() && s[i] == '}') return std::nullopt;
    for (;;) {
        if (i >= s.size() || s[i] != '"') return std::nullopt;
        const std::size_t name_end = skip_string(s, i);
        if (name_end == std::string_view::npos) return std::nullopt;
        const std::string_view raw_name = s.substr(i + 1, name_end - i - 2);
        if (raw_name.find('\\') != std::string_view::npos)
            return std::nullopt;  // an escaped name might be `name`
        i = skip_ws(s, name_end);
        if (i >= s.size() || s[i] != ':') return std::nullopt;
        i = skip_ws(s, i + 1);
        std::size_t value_end;
        if (raw_name == name) {
            if (found || i >= s.size() || s[i] != '"') return std::nullopt;
            // A plain body ends at the first character that is not plain: its closing quote.
            const std::size_t body_end = first_non_plain(s, i + 1);
            if (body_end >= s.size() || s[body_end] != '"') return std::nullopt;
            found = std::make_pair(i + 1, body_end);
            value_end = body_end + 1;
        } else {
            value_end = skip_value(s, i);
            if (value_end == std::string_view::npos) return std::nullopt;
        }
        i = skip_ws(s, value_end);
        if (i >= s.size()) return std::nullopt;
        if (s[i] == ',') {
            i = skip_ws(s, i + 1);
            continue;
        }
        if (s[i] != '}') return std::nullopt;
        if (skip_ws(s, i + 1) != s.size()) return std::nullopt;
        return found;
    }
}

// Steps 6 (all but encrypted_data) to 11: the classical file key, once both wraps agree on it.
SecretBytes unwrap_file_key(const json::Value& envelope, const HybridKeypair& private_keys) {
    Bytes classical_wrapped_key = decode_member(envelope, "classical_wrapped_key");
    Bytes pqc_wrapped_key = decode_member(envelope, "pqc_wrapped_key");
    Bytes pqc_ciphertext = decode_member(envelope, "pqc_ciphertext");
    Bytes ephemeral_public_key = decode_member(envelope, "ephemeral_public_key");
    Bytes nonce_classical = decode_member(envelope, "nonce_classical");
    Bytes nonce_pqc = decode_member(envelope, "nonce_pqc");

    SecretBytes classical_secret = ossl::x25519_shared_secret(private_keys.private_key, ephemeral_public_key);
    SecretBytes classical_key = ossl::aes256gcm_open(
        classical_secret, nonce_classical, classical_wrapped_key,
        "the classical wrap of the file key does not open: this file was not encrypted for this private key, "
        "or it was damaged");

    pqc::KeyEncapsulation kem("ML-KEM-768", private_keys.pqc_private_key);
    SecretBytes pqc_secret = kem.decap_secret(pqc_ciphertext);
    SecretBytes pqc_key = ossl::aes256gcm_open(
        pqc_secret, nonce_pqc, pqc_wrapped_key,
        "the post-quantum wrap of the file key does not open: this file was not encrypted for this private key, "
        "or it was damaged");

    if (!same_key(classical_key, pqc_key))
        fail(ErrorKind::InvalidValue, "Security Error: Key mismatch between classical and PQC!");
    return classical_key;
}

constexpr std::size_t kMinRawToken = fernet::kHeaderBytes + ossl::kAesBlockBytes + fernet::kMacBytes;

// fernet::decrypt_in_place with the HMAC already computed: the same checks, the same results.
std::span<std::uint8_t> decrypt_token_with_tag(ByteView key, std::span<std::uint8_t> raw,
                                               const std::array<std::uint8_t, ossl::kSha256Bytes>& tag) {
    if (raw.size() < kMinRawToken || raw[0] != fernet::kVersion) fail(ErrorKind::InvalidToken);
    const std::size_t signed_len = raw.size() - fernet::kMacBytes;
    if (CRYPTO_memcmp(tag.data(), raw.data() + signed_len, fernet::kMacBytes) != 0)
        fail(ErrorKind::InvalidToken);
    const std::span<std::uint8_t> body = raw.subspan(fernet::kHeaderBytes, signed_len - fernet::kHeaderBytes);
    if (body.size() % ossl::kAesBlockBytes != 0) fail(ErrorKind::InvalidToken);
    ossl::aes128cbc_decrypt_in_place(key.subspan(16), ByteView(raw.data() + 9, fernet::kIvBytes), body);
    // PKCS7, checked in the same steps for every padding length (the HMAC already holds).
    const std::uint8_t p = body.back();
    unsigned bad = static_cast<unsigned>(p == 0) | static_cast<unsigned>(p > ossl::kAesBlockBytes);
    for (std::size_t i = 0; i < ossl::kAesBlockBytes; ++i) {
        const unsigned in_padding = static_cast<unsigned>(i < p);
        bad |= in_padding & static_cast<unsigned>(body[body.size() - 1 - i] != p);
    }
    if (bad != 0) {
        secure_wipe(body.data(), body.size());
        fail(ErrorKind::InvalidToken);
    }
    return body.first(body.size() - p);
}

// Step 13: the plaintext to the output file, wiped afterwards whatever happens.
void write_plaintext(std::span<std::uint8_t> plaintext, const std::filesystem::path& output_file) {
    struct Wipe {
        std::span<std::uint8_t> s;
        ~Wipe() { secure_wipe(s.data(), s.size()); }
    } wipe{plaintext};
    files::write_file(output_file, plaintext);
}

// Steps 6 to 13, with the encrypted data's Base64 text given as a writable span.
void decrypt_rest(const json::Value& envelope, std::span<std::uint8_t> data_text,
                  const std::filesystem::path& output_file, const HybridKeypair& private_keys) {
    const std::size_t token_len = base64::decode_in_place(data_text);
    std::span<std::uint8_t> token = data_text.first(token_len);
    const SecretBytes classical_key = unwrap_file_key(envelope, private_keys);

    // Step 12: the token's text is URL-safe Base64 of its raw bytes, decoded in place.
    SecretString file_key = fernet::encode_key(classical_key);
    std::size_t raw_len = 0;
    if (!base64::decode_urlsafe_in_place(token, raw_len)) fail(ErrorKind::InvalidToken);
    write_plaintext(fernet::decrypt_in_place(file_key, token.first(raw_len)), output_file);
}

// Steps 6, 12 (but the check of the tag) and the token's HMAC, done while the signatures are
// checked, in place: the encrypted data's text is decoded chunk by chunk behind the ML-DSA-65
// check's reading of it (Ed25519's is over before this starts), the raw token gathering at the
// start of the text. Nothing here is reported: on any failure it stops at a chunk boundary and
// restore() puts back the text it has decoded, for the in-order steps to run on.
//
// Chunks other than the last must decode whole (every character a data character, a multiple
// of 4 of them in both layers), so that their decodings joined are exactly the decoding of the
// whole text, and so that encoding them again gives back exactly the text they came from.
class InPlaceDecoding {
public:
    static constexpr std::size_t kChunk = 1 << 20;  // characters; 3/4 of it is a multiple of 4 too
    static constexpr std::size_t kRawChunk = kChunk / 4 * 3 / 4 * 3;
    static_assert(kChunk % 4 == 0 && kChunk / 4 * 3 % 4 == 0);

    // The raw token may begin up to a page before the text (from `lowest` on, in room that the
    // other check reads before the text, or never): where its plaintext will start on a page
    // boundary, so that it goes to the disk straight from here.
    InPlaceDecoding(std::span<std::uint8_t> text, std::uint8_t* lowest) : text_(text), out_(text.data()) {
        const std::size_t shift = (reinterpret_cast<std::uintptr_t>(text.data()) + fernet::kHeaderBytes) % 4096;
        if (static_cast<std::size_t>(text.data() - lowest) >= shift) out_ = text.data() - shift;
    }

    // `read_up_to(end)` returns once the text's first `end` bytes have been read by the other
    // check; throws to give up.
    template <class WaitRead>
    void run(const json::Value& envelope, const HybridKeypair& private_keys, const std::atomic<bool>& stop,
             WaitRead&& read_up_to) noexcept {
        try {
            key_ = unwrap_file_key(envelope, private_keys);
            if (key_.size() != fernet::kKeyBytes) return;
            ossl::HmacSha256 hmac(ByteView(key_).first(16));
            SecretBytes buf(kChunk);
            // The last 32 bytes seen so far are held back: they are the tag, outside the HMAC.
            std::uint8_t held[2 * fernet::kMacBytes];
            std::size_t held_n = 0;
            for (std::size_t at = 0; at < text_.size(); at += kChunk) {
                if (stop.load(std::memory_order_relaxed)) return;
                const std::size_t len = std::min(kChunk, text_.size() - at);
                const bool last = at + len == text_.size();
                std::memcpy(buf.data(), text_.data() + at, len);
                const std::size_t token_chars = base64::decode_in_place(std::span(buf.data(), len));
                if (!last && token_chars != len / 4 * 3) return;
                std::size_t n = 0;
                if (!base64::decode_urlsafe_in_place(std::span(buf.data(), token_chars), n)) return;
                if (!last && n != token_chars / 4 * 3) return;

                const std::uint8_t* p = buf.data();
                if (n >= fernet::kMacBytes) {
                    hmac.update(ByteView(held, held_n));
                    hmac.update(ByteView(p, n - fernet::kMacBytes));
                    std::memcpy(held, p + n - fernet::kMacBytes, fernet::kMacBytes);
                    held_n = fernet::kMacBytes;
                } else {
                    std::memcpy(held + held_n, p, n);
                    held_n += n;
                    const std::size_t out = held_n > fernet::kMacBytes ? held_n - fernet::kMacBytes : 0;
                    hmac.update(ByteView(held, out));
                    std::memmove(held, held + out, held_n - out);
                    held_n -= out;
                }
                // The raw bytes go where text already read lies: out_ + raw_ + n <= text + at + len.
                read_up_to(at + len);
                std::memcpy(out_ + raw_, p, n);
                raw_ += n;
                if (last) {
                    tag_ = hmac.finish();
                    complete_ = raw_ >= kMinRawToken;
                } else {
                    ++chunks_;
                }
            }
        } catch (...) {
        }
    }

    // The raw token, when the whole text was decoded.
    bool complete() const noexcept { return complete_; }
    std::span<std::uint8_t> raw() const noexcept { return {out_, raw_}; }
    const SecretBytes& key() const noexcept { return key_; }
    const std::array<std::uint8_t, ossl::kSha256Bytes>& tag() const noexcept { return tag_; }

    // Encodes the whole chunks decoded back into the text they came from, last chunk first: each
    // goes to a place at or after its decoding, never over a chunk not yet restored. (Text
    // that reads the same: a token's "+" or "/" comes back as "-" or "_".)
    void restore() {
        if (complete_) throw std::logic_error("crelt: restoring a complete decoding");
        SecretBytes raw(kRawChunk);
        std::string token(kChunk / 4 * 3, '\0');
        for (std::size_t j = chunks_; j-- > 0;) {
            std::memcpy(raw.data(), out_ + j * kRawChunk, kRawChunk);
            base64::encode_urlsafe_to(raw, token.data());
            base64::encode_to(as_bytes(token), reinterpret_cast<char*>(text_.data() + j * kChunk));
        }
        secure_wipe(token.data(), token.size());
        chunks_ = 0;
        raw_ = 0;
    }

private:
    std::span<std::uint8_t> text_;
    std::uint8_t* out_;  // where the raw token goes: at or up to a page before the text
    SecretBytes key_;
    std::array<std::uint8_t, ossl::kSha256Bytes> tag_{};
    std::size_t chunks_ = 0;  // whole chunks decoded
    std::size_t raw_ = 0;     // raw bytes at the start of the text
    bool complete_ = false;
};

void verify_or_fail(ByteView signed_bytes, const SignaturePair& sigs, ByteView ed25519_key,
                    ByteView ml_dsa_key) {
    if (!verify_signature_ed25519_ml_dsa65(signed_bytes, sigs, ed25519_key, ml_dsa_key))
        fail(ErrorKind::InvalidValue, "Signature verification failed!");
    announce_verified();
}

SignaturePair decode_signatures(const json::Value& envelope) {
    SignaturePair sigs;
    sigs.ed25519_signature = decode_member(envelope, "ed25519_signature");
    sigs.ml_dsa_65_signature = decode_member(envelope, "ml_dsa_65_signature");
    return sigs;
}

// Every step on a fully parsed envelope.
void decrypt_parsed(json::Value envelope, const std::filesystem::path& output_file, const HybridKeypair& keys,
                    ByteView ed25519_key, ByteView ml_dsa_key) {
    check_format_version(envelope);
    const SignaturePair sigs = decode_signatures(envelope);
    {
        const std::string signed_bytes = _package_to_sign(envelope);
        verify_or_fail(as_bytes(signed_bytes), sigs, ed25519_key, ml_dsa_key);
    }
    json::Value* data = envelope.find(kDataMember);
    if (data == nullptr) fail(ErrorKind::MissingField, std::string(kDataMember));
    if (!data->is_string()) fail(ErrorKind::WrongType, std::string(kDataMember) + " must be a string");
    std::string& text = data->as_string();
    decrypt_rest(envelope, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()), output_file,
                 keys);
}

void decrypt_file(const std::filesystem::path& input_file, const std::filesystem::path& output_file,
                  const HybridKeypair& private_keys, ByteView sender_ed25519_signing_public_key,
                  ByteView sender_ml_dsa_65_signing_public_key, ProgressReport& report) {
    std::optional<SlackText> file = read_with_slack(input_file);
    if (file) report.set_total(file->size);
    if (!file) {
        decrypt_parsed(json::parse(files::read_text(input_file)), output_file, private_keys,
                       sender_ed25519_signing_public_key, sender_ml_dsa_65_signing_public_key);
        return;
    }
    const std::string_view text = file->text();
    const auto body = find_plain_member(text, kDataMember);
    if (!body || file->size < kLeanThreshold) {
        decrypt_parsed(json::parse(text), output_file, private_keys, sender_ed25519_signing_public_key,
                       sender_ml_dsa_65_signing_public_key);
        return;
    }

    // Step 1 on everything but the encrypted data: its body is plain ASCII that reads as itself,
    // so the text without it is valid exactly when the whole text is.
    std::string rest;
    rest.reserve(text.size() - (body->second - body->first));
    rest.append(text.substr(0, body->first)).append(text.substr(body->second));
    json::Value envelope;
    try {
        envelope = json::parse(rest);
    } catch (const Error&) {
        json::parse(text);  // the whole text's own error, with its own position
        throw;
    }
    std::string().swap(rest);

    check_format_version(envelope);
    const SignaturePair sigs = decode_signatures(envelope);

    // Step 4: the signed bytes laid out around the data where it lies in the buffer.
    const std::string around = _package_to_sign(envelope);
    const auto parts = split_at_empty_member(around, kDataMember, ":");
    std::uint8_t* const base = file->buf.get();
    const std::size_t data_begin = file->begin + body->first;
    const std::size_t data_end = file->begin + body->second;
    if (!parts || parts->first.size() > data_begin || data_end + parts->second.size() > file->capacity) {
        // An envelope whose other members are too large for the room around the data.
        envelope.find(kDataMember)->as_string().assign(text.substr(body->first, body->second - body->first));
        decrypt_parsed(std::move(envelope), output_file, private_keys, sender_ed25519_signing_public_key,
                       sender_ml_dsa_65_signing_public_key);
        return;
    }
    const std::size_t start = data_begin - parts->first.size();
    std::memcpy(base + start, parts->first.data(), parts->first.size());
    std::memcpy(base + data_end, parts->second.data(), parts->second.size());
    const ByteView signed_bytes(base + start, data_end + parts->second.size() - start);
    const std::span<std::uint8_t> data_text(base + data_begin, data_end - data_begin);

    // Step 4 as verify_signature_ed25519_ml_dsa65 does it: the key's size first, then both checks.
    // The thread that checks Ed25519, the shorter of the two, then decodes the data in place
    // behind the ML-DSA-65 check; nothing it finds is reported from there.
    ossl::ed25519_check_public_key(sender_ed25519_signing_public_key);
    const std::size_t data_offset = data_begin - start;  // of the data within the signed bytes
    InPlaceDecoding decoding(data_text, base);
    FillLevel ml_dsa_read;
    bool ed25519_ok = false;
    std::exception_ptr ed25519_error;
    std::atomic<bool> stop{false};
    auto side = [&] {
        try {
            ed25519_ok =
                ossl::ed25519_verify(sender_ed25519_signing_public_key, signed_bytes, sigs.ed25519_signature);
        } catch (...) {
            ed25519_error = std::current_exception();
        }
        if (ed25519_ok && !stop.load())
            decoding.run(envelope, private_keys, stop,
                         [&](std::size_t end) { ml_dsa_read.wait_for(data_offset + end); });
    };
    std::thread worker;
    try {
        worker = std::thread(side);
    } catch (const std::system_error&) {
        stop = true;  // no second thread: Ed25519 below, and nothing decoded ahead
    }
    struct StopAndJoin {
        std::atomic<bool>& stop;
        FillLevel& progress;
        std::thread& t;
        ~StopAndJoin() {
            stop = true;
            progress.abandon();
            if (t.joinable()) t.join();
        }
    } stop_and_join{stop, ml_dsa_read, worker};
    bool ml_dsa_ok = false;
    try {
        const pqc::Signature verifier("ML-DSA-65");
        pqc::Signature::Stream stream = verifier.verify_stream(sender_ml_dsa_65_signing_public_key);
        constexpr std::size_t kStep = 4 << 20;
        for (std::size_t at = 0; at < signed_bytes.size(); at += kStep) {
            stream.update(signed_bytes.subspan(at, std::min(kStep, signed_bytes.size() - at)));
            ml_dsa_read.advance(std::min(at + kStep, signed_bytes.size()));
            // The signed bytes are about the file's size; the check is most of the work.
            report.at(static_cast<std::uint64_t>(static_cast<double>(std::min(at + kStep, signed_bytes.size())) /
                                                 static_cast<double>(signed_bytes.size()) *
                                                 static_cast<double>(report.total())));
        }
        ml_dsa_ok = stream.verify(sigs.ml_dsa_65_signature);
    } catch (...) {
        ml_dsa_ok = false;
    }
    if (ml_dsa_ok) {
        ml_dsa_read.complete();
    } else {
        stop = true;
        ml_dsa_read.abandon();
    }
    if (worker.joinable()) {
        worker.join();
    } else {
        side();
    }
    if (ed25519_error) std::rethrow_exception(ed25519_error);
    if (!(ed25519_ok && ml_dsa_ok)) fail(ErrorKind::InvalidValue, "Signature verification failed!");
    announce_verified();

    // Steps 6 to 13. What was decoded ahead passed every check that the steps make before the
    // token's tag; otherwise the text is put back and the steps run in order on it.
    if (decoding.complete()) {
        write_plaintext(decrypt_token_with_tag(decoding.key(), decoding.raw(), decoding.tag()), output_file);
        return;
    }
    decoding.restore();
    decrypt_rest(envelope, data_text, output_file, private_keys);
}

}  // namespace

json::Value hybrid_encrypt_file(const std::filesystem::path& input_file, const std::filesystem::path& output_file,
                                const RecipientPublicKeys& recipient_public_keys,
                                ByteView sender_ed25519_signing_private_key,
                                ByteView sender_ml_dsa_65_signing_private_key, const Progress& progress) {
    refuse_input_as_output(input_file, output_file);
    ProgressReport report(progress);
    json::Value envelope = encrypt_file(input_file, output_file, recipient_public_keys,
                                        sender_ed25519_signing_private_key, sender_ml_dsa_65_signing_private_key, report);
    report.finished();
    return envelope;
}

void hybrid_decrypt_file(const std::filesystem::path& input_file, const std::filesystem::path& output_file,
                         const HybridKeypair& private_keys, ByteView sender_ed25519_signing_public_key,
                         ByteView sender_ml_dsa_65_signing_public_key, const Progress& progress) {
    refuse_input_as_output(input_file, output_file);
    ProgressReport report(progress);
    decrypt_file(input_file, output_file, private_keys, sender_ed25519_signing_public_key,
                 sender_ml_dsa_65_signing_public_key, report);
    report.finished();
}

}  // namespace orrelin
