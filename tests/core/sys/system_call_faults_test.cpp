// Every system call that saving a keypair, encrypting and decrypting make fails in turn, through
// the system layer's fault seam (sys::Fault): the error is the kind io::fail_os gives the
// errno, the target keeps what it had, no temporary file and no thread stays behind, and nothing
// claims a success that did not happen.
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/scope.hpp"
#include "core/hybrid.hpp"
#include "core/io/file_sink.hpp"
#include "core/io/input.hpp"
#include "core/io/output.hpp"
#include "core/io/pending.hpp"
#include "core/io/spool_sink.hpp"
#include "core/keys.hpp"
#include "core/sys/sys.hpp"
#include "core/text/repr.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;

using sys::Op;
using test_support::read_file;
using test_support::write_file;

constexpr char kVerified[] = "Signature verified successfully.\n";
constexpr char kOld[] = "old contents of the target";
constexpr std::size_t kSmall = 5000;
// More than one piece of every reader and writer: the 1 MiB pieces of encryption, the 1 MiB
// reading buffer of decryption, the background flush step and the memory spool set below.
constexpr std::size_t kLarge = (3u << 20) / 2;

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return s;
}

std::multiset<std::string> listing(const fs::path& dir) {
    std::multiset<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The errno each operation fails with: every error kind of io::fail_os comes up.
int errno_for(Op op) {
    switch (op) {
        case Op::OpenRead:
            return ENOENT;
        case Op::RenameOver:
            return EACCES;
        case Op::OpenExisting:  // a folder put in the target's place
        case Op::OpenDescriptor:
            return EISDIR;
        case Op::SetPerms:
            return EPERM;
        case Op::Info:
            return ENOTDIR;
        case Op::Write:
        case Op::Reserve:
        case Op::CreateUnnamed:
        case Op::CreateNew:
        case Op::CreateScratch:
            return ENOSPC;
        case Op::LinkUnnamed:
            return EXDEV;
        default:
            return EIO;
    }
}

std::string kind_for(int err) {
    try {
        io::fail_os(err, "x");
    } catch (const Error& e) {
        return std::string(e.name());
    }
    return "";
}

// A fault the operation may live with, its result complete all the same:
// - the folder's flush after the rename: the contents are flushed and in place already;
// - closing a file that was only read, or one whose contents were flushed before;
// - asking a path's or a file's information for a check or a hint that is then left out: whether
//   the output is the input, the rules of a shared folder, the size that fits a reading buffer;
// - a refusal of the new temporary file beside an existing target: the target is written in place;
// - a short read: a read that was to end the file anyway changes nothing (and what an encryption
//   reads before a file ends early is what it encrypts; its result is checked for that).
bool may_succeed(Op op, int err, bool short_read, bool target_existed) {
    if (short_read) return true;
    if (target_existed && kind_for(err) == "PermissionDenied" &&
        (op == Op::SetPerms || op == Op::CreateUnnamed || op == Op::CreateNew))
        return true;
    return op == Op::SyncFolder || op == Op::Close || op == Op::Info || op == Op::FileInfo;
}

// Writing in place cannot be undone once it has begun: a fault of the steps from the first write
// into the target on leaves it changed (one file under both names still).
bool may_change_in_place(Op op) {
    return op == Op::Write || op == Op::ReadAt || op == Op::Truncate || op == Op::Sync;
}

// The first, the middle and the last call.
std::vector<std::uint64_t> sample(std::uint64_t count) {
    std::vector<std::uint64_t> n{1};
    if (count >= 3) n.push_back((count + 1) / 2);
    if (count >= 2) n.push_back(count);
    return n;
}

// Runs `f` with standard output going into `into`, given back however `f` ends.
template <class F>
void with_stdout_into(std::ostringstream& into, F&& f) {
    std::streambuf* was = std::cout.rdbuf(into.rdbuf());
    const ScopeExit restore([&] { std::cout.rdbuf(was); });
    f();
}

struct Outcome {
    std::optional<Error> error;
    std::string printed;
};

// One operation with its target, made ready afresh before every run.
struct Scenario {
    std::string name;
    fs::path target;
    fs::path input;                  // the file read, if any
    std::optional<std::string> old;  // the target's contents before, when it exists
    bool hard_link = false;          // the target has a second name, and is written in place
    bool named_temporaries = false;
    bool announces = false;  // prints the verification line once the signatures hold
    std::function<void()> run;
    // After a success: the target holds the operation's result. `input_prefix`: or that of a
    // beginning of the input, which a short read ended early.
    std::function<void(bool input_prefix)> check_result;
};

class SystemCallFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new fs::path(fs::temp_directory_path() /
                             ("orrelin_system_call_faults_" + std::to_string(::getpid())));
        fs::remove_all(*root_);
        for (const char* sub : {"src", "work", "tmp"}) fs::create_directories(*root_ / sub);
        sender_ = &test_support::two_keypairs().sender;
        recipient_ = &test_support::two_keypairs().recipient;
        for (const std::size_t n : {kSmall, kLarge}) {
            const fs::path plain = src("plain" + std::to_string(n));
            write_file(plain, pattern(n));
            hybrid_encrypt_file(plain, src("plain" + std::to_string(n) + ".crelt"), recipient_keys(),
                                sender_->signing_private_key, sender_->ml_dsa_65_private_key);
        }
    }
    static void TearDownTestSuite() {
        fs::remove_all(*root_);
        delete root_;
    }

    void SetUp() override {
        const char* was = std::getenv("TMPDIR");
        if (was != nullptr) tmpdir_was_ = was;
        ::setenv("TMPDIR", (*root_ / "tmp").c_str(), 1);
        step_was_ = io::set_sync_step(256 << 10);
        spool_was_ = io::set_memory_spool_limit(64 << 10);
        unnamed_was_ = io::set_unnamed_temporaries(true);
    }
    void TearDown() override {
        if (tmpdir_was_)
            ::setenv("TMPDIR", tmpdir_was_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        io::set_sync_step(step_was_);
        io::set_memory_spool_limit(spool_was_);
        io::set_unnamed_temporaries(unnamed_was_);
        fs::remove_all(work());
        fs::create_directories(work());
    }

    static fs::path src(const std::string& name) { return *root_ / "src" / name; }
    static fs::path work() { return *root_ / "work"; }
    static fs::path tmp() { return *root_ / "tmp"; }
    static RecipientPublicKeys recipient_keys() {
        return {recipient_->public_key, recipient_->pqc_public_key};
    }

    void prepare(const Scenario& s) {
        fs::remove_all(work());
        fs::create_directories(work());
        if (s.old) write_file(s.target, *s.old);
        if (s.hard_link) fs::create_hard_link(s.target, work() / "second-name");
        io::set_unnamed_temporaries(!s.named_temporaries);
    }

    static Outcome run(const Scenario& s) {
        Outcome o;
        std::ostringstream printed;
        with_stdout_into(printed, [&] {
            try {
                s.run();
            } catch (const Error& e) {
                o.error = e;
            }
        });
        o.printed = printed.str();
        return o;
    }

    std::vector<Scenario> scenarios() const {
        std::vector<Scenario> all;
        auto keygen = [&](std::string name, std::optional<std::string> password,
                          std::optional<std::string> old) {
            const fs::path target = work() / "keys.key";
            all.push_back(Scenario{std::move(name),
                                   target,
                                   {},
                                   std::move(old),
                                   false,
                                   false,
                                   false,
                                   [=] { save_keypair_to_file(*recipient_, target, password); },
                                   [=](bool) {
                                       const HybridKeypair back = load_keypair_from_file(target, password);
                                       EXPECT_EQ(back.ml_dsa_65_public_key, recipient_->ml_dsa_65_public_key);
                                       EXPECT_TRUE(std::ranges::equal(back.ml_dsa_65_private_key,
                                                                      recipient_->ml_dsa_65_private_key));
                                   }});
        };
        keygen("save a keypair to a new file", std::nullopt, std::nullopt);
        keygen("save a sealed keypair over an old file", std::string("pw"), std::string(kOld));

        // A key file read with its bound: the file's own calls fail in turn, and it is left as it was.
        const fs::path key = work() / "friend_public.key";
        const SecretString key_text = plain_key_file_text(public_only(*recipient_));
        all.push_back(Scenario{"load a public key file", key, key,
                               std::string(key_text.begin(), key_text.end()), false, false, false,
                               [=] {
                                   const HybridKeypair back = load_keypair_from_file(key, std::nullopt);
                                   EXPECT_EQ(back.ml_dsa_65_public_key, recipient_->ml_dsa_65_public_key);
                               },
                               [](bool) {}});

        auto encrypt = [&](std::string name, std::size_t n, std::optional<std::string> old, bool named) {
            const fs::path input = src("plain" + std::to_string(n));
            const fs::path target = work() / "out.crelt";
            all.push_back(Scenario{
                std::move(name), target, input, std::move(old), false, named, false,
                [=] {
                    hybrid_encrypt_file(input, target, recipient_keys(), sender_->signing_private_key,
                                        sender_->ml_dsa_65_private_key);
                },
                [=](bool input_prefix) {
                    const fs::path back = tmp() / "check";
                    std::ostringstream ignored;
                    with_stdout_into(ignored, [&] {
                        hybrid_decrypt_file(target, back, *recipient_, sender_->signing_public_key,
                                            sender_->ml_dsa_65_public_key);
                    });
                    const std::string got = read_file(back), want = pattern(n);
                    fs::remove(back);
                    EXPECT_TRUE(input_prefix ? want.starts_with(got) : got == want);
                }});
        };
        encrypt("encrypt a small file to a new output", kSmall, std::nullopt, false);
        encrypt("encrypt a small file through a named temporary", kSmall, std::string(kOld), true);
        encrypt("encrypt a large file over an old output", kLarge, std::string(kOld), false);

        auto decrypt = [&](std::string name, std::size_t n, std::optional<std::string> old, bool link) {
            const fs::path input = src("plain" + std::to_string(n) + ".crelt");
            const fs::path target = work() / "out.txt";
            all.push_back(Scenario{std::move(name), target, input, std::move(old), link, false, true,
                                   [=] {
                                       hybrid_decrypt_file(input, target, *recipient_,
                                                           sender_->signing_public_key,
                                                           sender_->ml_dsa_65_public_key);
                                   },
                                   [=](bool) { EXPECT_TRUE(read_file(target) == pattern(n)); }});
        };
        decrypt("decrypt a small file over an old output", kSmall, std::string(kOld), false);
        decrypt("decrypt a large file to a new output", kLarge, std::nullopt, false);
        decrypt("decrypt a large file in place of a linked output", kLarge, std::string(kOld), true);
        return all;
    }

    static fs::path* root_;
    static const HybridKeypair* sender_;
    static const HybridKeypair* recipient_;
    std::optional<std::string> tmpdir_was_;
    std::uint64_t step_was_ = 0;
    std::size_t spool_was_ = 0;
    bool unnamed_was_ = true;
};
fs::path* SystemCallFaults::root_ = nullptr;
const HybridKeypair* SystemCallFaults::sender_ = nullptr;
const HybridKeypair* SystemCallFaults::recipient_ = nullptr;

struct Row {
    Op op;
    std::uint64_t nth;
    sys::Fault::Effect effect;
    bool must_fire;  // the nth call comes in every run
};

TEST_F(SystemCallFaults, EveryCallFailsInTurn) {
    const std::size_t threads = test_support::threads_settled(1);
    std::size_t rows = 0;
    for (const Scenario& s : scenarios()) {
        SCOPED_TRACE(s.name);
        // Two clean runs: what each makes of every call, and whether the counts hold still (calls
        // on the engine's other threads may vary with their timing).
        std::uint64_t counts[2][static_cast<std::size_t>(Op::Count_)] = {};
        for (auto& count : counts) {
            prepare(s);
            sys::CallCount counter;
            const Outcome clean = run(s);
            ASSERT_FALSE(clean.error) << clean.error->message();
            for (std::size_t i = 0; i < static_cast<std::size_t>(Op::Count_); ++i)
                count[i] = counter.calls(static_cast<Op>(i));
        }
        s.check_result(false);
        std::string made;
        for (std::size_t i = 0; i < static_cast<std::size_t>(Op::Count_); ++i)
            if (counts[0][i] != 0)
                made += std::string(made.empty() ? "" : " ") + sys::name_of(static_cast<Op>(i)) + "=" +
                        std::to_string(counts[0][i]);
        RecordProperty(s.name, made);

        std::vector<Row> table;
        for (std::size_t i = 0; i < static_cast<std::size_t>(Op::Count_); ++i) {
            const Op op = static_cast<Op>(i);
            const std::uint64_t count = std::max(counts[0][i], counts[1][i]);
            // The first call always comes; later ones when the count holds still. The background
            // flushes merge requests made while one runs, and the reads back that follow the
            // writer take what is there: the number of both follows the threads' timing.
            const bool steady = counts[0][i] == counts[1][i] && op != Op::BackgroundSync && op != Op::ReadAt;
            for (const std::uint64_t nth : sample(count)) {
                if (count == 0) break;
                table.push_back({op, nth, sys::Fault::Effect::Fail, nth == 1 || steady});
                if (op == Op::Read || op == Op::ReadAt || op == Op::Write)
                    table.push_back({op, nth, sys::Fault::Effect::Short, nth == 1 || steady});
            }
        }

        for (const Row& row : table) {
            const bool cut = row.effect == sys::Fault::Effect::Short;
            const bool short_read = cut && row.op != Op::Write;
            const int err = short_read ? 0 : errno_for(row.op);
            SCOPED_TRACE(std::string(sys::name_of(row.op)) + (cut ? " cut short" : " fails") + " at call " +
                         std::to_string(row.nth) +
                         (err != 0 ? std::string(" with ") + std::strerror(err) : ""));
            ++rows;
            prepare(s);
            const std::multiset<std::string> before = listing(work());
            Outcome o;
            bool fired = false;
            {
                sys::Fault fault(row.op, row.nth, err, row.effect);
                o = run(s);
                fired = fault.fired();
            }
            if (row.must_fire) {
                EXPECT_TRUE(fired);
            }

            EXPECT_EQ(test_support::threads_settled(threads), threads);
            EXPECT_TRUE(fs::is_empty(tmp())) << "a temporary file stayed in TMPDIR";
            const bool decrypts = o.printed == kVerified;
            EXPECT_TRUE(o.printed.empty() || decrypts) << o.printed;

            if (!o.error) {
                // Success: a fault that changes nothing, or one the operation may live with.
                EXPECT_TRUE(!fired || may_succeed(row.op, err, short_read, s.old.has_value()))
                    << "succeeded despite the fault";
                if (s.announces) {
                    EXPECT_TRUE(decrypts);
                }
                std::multiset<std::string> after = before;
                if (!s.old) after.insert(s.target.filename().string());
                EXPECT_EQ(listing(work()), after);
                s.check_result(fired && short_read);
                continue;
            }
            const Error& e = *o.error;
            EXPECT_TRUE(fired) << "failed with no fault: " << e.message();
            // The target and its folder are as they were.
            EXPECT_EQ(listing(work()), before) << e.message();
            if (s.hard_link && may_change_in_place(row.op)) {
                EXPECT_TRUE(read_file(work() / "second-name") == read_file(s.target));
            } else if (s.old) {
                EXPECT_TRUE(read_file(s.target) == *s.old) << "the target changed: " << e.message();
                if (s.hard_link) {
                    EXPECT_TRUE(read_file(work() / "second-name") == *s.old) << "the target changed";
                }
            }
            if (!short_read) {
                // The errno's kind, and Python's text with the path of the file that failed.
                EXPECT_EQ(std::string(e.name()), kind_for(err)) << e.message();
                const std::string head = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": ";
                EXPECT_TRUE(e.message() == head + text::python_repr(s.target.string()) ||
                            (!s.input.empty() && e.message() == head + text::python_repr(s.input.string())))
                    << e.message();
            } else if (row.op == Op::Read) {
                // The input ends early on its first reading: a malformed crelt file.
                EXPECT_EQ(e.kind(), ErrorKind::MalformedJson) << e.name() << ": " << e.message();
            } else {
                // A file read again is shorter than it was: the input changed while it was being
                // read, or the output lost bytes already written to it.
                EXPECT_EQ(e.kind(), ErrorKind::OSError);
                EXPECT_TRUE(e.message() ==
                                text::python_repr(s.input.string()) + " changed while it was being read" ||
                            e.message() == "[Errno " + std::to_string(EIO) + "] " + std::strerror(EIO) +
                                               ": " + text::python_repr(s.target.string()))
                    << e.name() << ": " << e.message();
            }
            // The verification line says the signatures held: an error of the input comes before
            // it, never after; an error of the output (its steps come after the signatures') after it.
            if (s.announces) {
                const bool of_output =
                    e.message().find(text::python_repr(s.target.string())) != std::string::npos;
                EXPECT_EQ(decrypts, of_output) << e.message();
            }
        }
    }
    RecordProperty("rows", static_cast<int>(rows));
}

}  // namespace
}  // namespace orrelin
