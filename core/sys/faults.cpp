// The fault seam's state, shared by both system layers: one set of counters, armed by one guard
// at a time. The state is static, so a call on a thread that outlives its guard still finds it.
#include "core/sys/faults.hpp"

#include <array>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orrelin::sys {

namespace faults {

std::atomic<bool> g_armed{false};

namespace {

constexpr auto kOps = static_cast<std::size_t>(Op::Count_);

struct State {
    std::atomic<bool> taken{false};  // a guard lives
    std::array<std::atomic<std::uint64_t>, kOps> calls{};
    // The fault, set before the seam is armed and read only while it is.
    bool injecting = false;
    Op op = Op::Count_;
    std::uint64_t nth = 0;
    int error = 0;
    Fault::Effect effect = Fault::Effect::Fail;
    std::thread::id owner;  // Sync on this thread, BackgroundSync on the others
    std::atomic<bool> fired{false};
    // The file a short read ended, and where; set and read under `cut_lock`.
    std::mutex cut_lock;
    const void* cut = nullptr;
    std::uint64_t cut_at = 0;
};

State g_state;

void arm(bool injecting, Op op, std::uint64_t nth, int error, Fault::Effect effect) {
    if (g_state.taken.exchange(true)) throw std::logic_error("one fault seam guard at a time");
    for (auto& c : g_state.calls) c.store(0);
    g_state.injecting = injecting;
    g_state.op = op;
    g_state.nth = nth;
    g_state.error = error;
    g_state.effect = effect;
    g_state.owner = std::this_thread::get_id();
    g_state.fired.store(false);
    {
        std::lock_guard<std::mutex> hold(g_state.cut_lock);
        g_state.cut = nullptr;
    }
    g_armed.store(true, std::memory_order_release);
}

void disarm() noexcept {
    g_armed.store(false, std::memory_order_release);
    g_state.taken.store(false);
}

}  // namespace

Verdict judge(Op op, const void* file, std::size_t n, std::uint64_t at) noexcept {
    if (!g_armed.load(std::memory_order_acquire)) return {};
    if (op == Op::Sync && std::this_thread::get_id() != g_state.owner) op = Op::BackgroundSync;
    const std::uint64_t count = g_state.calls[static_cast<std::size_t>(op)].fetch_add(1) + 1;
    const bool reading = op == Op::Read || op == Op::ReadAt;
    if ((reading || op == Op::Close) && file != nullptr) {
        std::lock_guard<std::mutex> hold(g_state.cut_lock);
        if (g_state.cut == file) {
            // A later file may be given the closed one's memory.
            if (op == Op::Close) g_state.cut = nullptr;
            if (reading) return {0, static_cast<std::size_t>(g_state.cut_at > at ? g_state.cut_at - at : 0)};
        }
    }
    if (!g_state.injecting || op != g_state.op || count != g_state.nth) return {};
    g_state.fired.store(true);
    if (g_state.effect == Fault::Effect::Short && reading) {
        std::lock_guard<std::mutex> hold(g_state.cut_lock);
        g_state.cut = file;
        g_state.cut_at = at + n / 2;
        return {0, n / 2};
    }
    if (g_state.effect == Fault::Effect::Short && op == Op::Write) return {g_state.error, n / 2};
    return {g_state.error, 0};
}

}  // namespace faults

const char* name_of(Op op) noexcept {
    static constexpr const char* names[] = {
        "OpenRead",   "OpenExisting", "OpenDescriptor", "CreateUnnamed", "CreateNew",  "CreateScratch",
        "Read",       "ReadAt",       "Write",          "Seek",          "Truncate",   "Reserve",
        "SetPerms",   "Sync",         "BackgroundSync", "LinkUnnamed",   "RenameOver", "Remove",
        "SyncFolder", "Info",         "FileInfo",       "Close"};
    static_assert(std::size(names) == faults::kOps);
    const auto i = static_cast<std::size_t>(op);
    return i < faults::kOps ? names[i] : "?";
}

CallCount::CallCount() {
    faults::arm(false, Op::Count_, 0, 0, Fault::Effect::Fail);
}

CallCount::~CallCount() {
    faults::disarm();
}

std::uint64_t CallCount::calls(Op op) const noexcept {
    return faults::g_state.calls[static_cast<std::size_t>(op)].load();
}

Fault::Fault(Op op, std::uint64_t nth, int error, Effect effect) {
    faults::arm(true, op, nth, error, effect);
}

Fault::~Fault() {
    faults::disarm();
}

bool Fault::fired() const noexcept {
    return faults::g_state.fired.load();
}

std::uint64_t Fault::calls(Op o) const noexcept {
    return faults::g_state.calls[static_cast<std::size_t>(o)].load();
}

}  // namespace orrelin::sys
