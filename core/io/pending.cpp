#include "core/io/pending.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <string>

#include "core/io/target.hpp"
#include "core/sys/sys.hpp"

namespace orrelin::io {

namespace fs = std::filesystem;

// A slot is free (0), being filled or emptied (1), or holds a name the handler may remove (2).
struct PendingName::Slot {
    std::atomic<int> state{0};
    char path[4096];
};

namespace {

std::array<PendingName::Slot, 16> g_pending;

}  // namespace

// The name needs no secrecy: the file is created exclusively and owner-only, and a name taken
// already is tried again under another.
fs::path hidden_name(const fs::path& target) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 rng(std::random_device{}());
    std::string name(1, '.');
    name.append(target.filename().string(), 0, 200);
    name += '.';
    for (int i = 0; i < 6; ++i) name += alphabet[rng() % 62];
    name += ".tmp";
    return folder_of(target) / name;
}

PendingName::PendingName(const fs::path& path) {
    const std::string text = path.string();
    if (text.size() >= sizeof g_pending[0].path) return;
    for (Slot& slot : g_pending) {
        int expected = 0;
        if (!slot.state.compare_exchange_strong(expected, 1)) continue;
        std::memcpy(slot.path, text.c_str(), text.size() + 1);
        slot.state.store(2, std::memory_order_release);
        slot_ = &slot;
        return;
    }
}

void PendingName::release() noexcept {
    if (slot_ == nullptr) return;
    slot_->state.store(1);
    slot_->state.store(0, std::memory_order_release);
    slot_ = nullptr;
}

void remove_pending_temporaries() noexcept {
    for (PendingName::Slot& slot : g_pending) {
        if (slot.state.load(std::memory_order_acquire) == 2) sys::remove_now(slot.path);
    }
}

}  // namespace orrelin::io
