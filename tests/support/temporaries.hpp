// The temporary files an output is being written through, seen from outside the output layer:
// named ones by their name in the target's folder (.NAME.XXXXXX.tmp), unnamed ones among this
// process's open descriptors (Linux shows them as "FOLDER/#INODE (deleted)").
#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace orrelin::test_support {

struct Temporary {
    bool named;
    unsigned mode;  // the permission bits
    std::uint64_t size;
};

inline std::vector<Temporary> temporaries_of(const std::filesystem::path& target) {
    namespace fs = std::filesystem;
    std::vector<Temporary> found;
    auto add = [&](const fs::path& p, bool named) {
#ifdef _WIN32
        std::error_code ec;
        const auto perms = fs::status(p, ec).permissions();
        const auto size = fs::file_size(p, ec);
        if (!ec) found.push_back({named, static_cast<unsigned>(perms) & 07777, size});
#else
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0)
            found.push_back(
                {named, static_cast<unsigned>(st.st_mode & 07777), static_cast<std::uint64_t>(st.st_size)});
#endif
    };
    const fs::path folder = target.parent_path();
    const std::string prefix = "." + target.filename().string() + ".";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(".tmp")) add(e.path(), true);
    }
    const std::string unnamed = fs::canonical(folder, ec).string() + "/#";
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const fs::path to = fs::read_symlink(e.path(), link_ec);
        if (!link_ec && to.string().starts_with(unnamed) && to.string().ends_with(" (deleted)"))
            add(e.path(), false);
    }
    return found;
}

}  // namespace orrelin::test_support
