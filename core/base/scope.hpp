// The one scope guard: runs a function when its scope is left, by return or by exception.
#pragma once

#include <type_traits>
#include <utility>

namespace orrelin {

// `ScopeExit wipe([&] { secure_wipe(buf, sizeof buf); });` The function runs from a destructor:
// an exception escaping it ends the program.
template <class F>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { f_(); }

private:
    F f_;
};

}  // namespace orrelin
