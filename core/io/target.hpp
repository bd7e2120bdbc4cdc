// Where an output's contents go: the kernel's rules for links and shared folders, applied whatever
// the system's setting.
#pragma once

#include <filesystem>
#include <optional>

#include "core/sys/sys.hpp"

namespace orrelin::io {

// The folder a path is in ("." for a bare name).
std::filesystem::path folder_of(const std::filesystem::path& p);

// In a sticky folder that everyone may write to, a link is followed, and an existing file or FIFO
// written, only when it belongs to the caller or to the folder's owner (else PermissionDenied).
void check_not_planted(const std::filesystem::path& entry, const sys::Info& entry_info,
                       const std::filesystem::path& reported);

struct Target {
    std::optional<int> descriptor;  // one of this process's descriptors
    std::filesystem::path path;     // else the file, with its last component no link
    std::optional<sys::Info> existing;
};

// Follows links in the last component, one at a time, as the kernel would.
Target resolve(const std::filesystem::path& path);

}  // namespace orrelin::io
