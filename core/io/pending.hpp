// Named temporary files of writes in progress, kept where a signal handler can remove them.
#pragma once

#include <filesystem>

namespace orrelin::io {

// A hidden name beside `target` (".NAME.XXXXXX.tmp"), within the usual 255-byte limit on a name.
std::filesystem::path hidden_name(const std::filesystem::path& target);

// Registers a temporary file's name for remove_pending_temporaries while it lives.
class PendingName {
public:
    explicit PendingName(const std::filesystem::path& path);
    PendingName(const PendingName&) = delete;
    PendingName& operator=(const PendingName&) = delete;
    ~PendingName() { release(); }
    void release() noexcept;

    struct Slot;  // of a fixed table that the signal handler walks

private:
    Slot* slot_ = nullptr;
};

// Removes the named temporary files of writes still in progress. Async-signal-safe: meant for a
// handler of SIGINT or SIGTERM that then ends the process. Unnamed temporary files need nothing.
void remove_pending_temporaries() noexcept;

}  // namespace orrelin::io
