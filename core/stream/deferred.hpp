// Errors of work done ahead of its step, held until the step comes, so that they come out in the
// steps' order whatever the order the threads met them in.
#pragma once

#include <cstddef>
#include <exception>

namespace orrelin::stream {

// Errors found ahead of their step wait here and come out in the steps' order: each kept in the
// slot of its step, the earliest step's first.
template <std::size_t Steps>
class Deferred {
public:
    // Runs `f`; an error it throws waits in slot `step`.
    template <class F>
    void attempt(std::size_t step, F&& f) {
        try {
            f();
        } catch (...) {
            if (!errors_[step]) errors_[step] = std::current_exception();
        }
    }
    void keep(std::size_t step, std::exception_ptr e) {
        if (e && !errors_[step]) errors_[step] = std::move(e);
    }
    bool any() const noexcept {
        for (const std::exception_ptr& e : errors_)
            if (e) return true;
        return false;
    }
    // Throws what waits in slot `step`, if anything.
    void raise(std::size_t step) const {
        if (errors_[step]) std::rethrow_exception(errors_[step]);
    }
    void raise_all() const {
        for (std::size_t i = 0; i < Steps; ++i) raise(i);
    }

private:
    std::exception_ptr errors_[Steps];
};

}  // namespace orrelin::stream
