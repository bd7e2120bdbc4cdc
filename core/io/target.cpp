#include "core/io/target.hpp"

#include <cerrno>

#include "core/io/errors.hpp"

namespace orrelin::io {

namespace fs = std::filesystem;

fs::path folder_of(const fs::path& p) {
    fs::path folder = p.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// The kernel's rules for shared folders (protected_symlinks, protected_regular, protected_fifos),
// applied whatever the system's setting: in a sticky folder that everyone may write to, a link is
// followed, and an existing file or FIFO written, only when it belongs to the caller or to the
// folder's owner. Anyone else's could send the contents where its owner reads them.
void check_not_planted(const fs::path& entry, const sys::Info& entry_info, const fs::path& reported) {
    sys::Info folder;
    if (sys::info(folder_of(entry), true, folder) != 0) return;
    const bool shared = (folder.perms & 01000) != 0 && (folder.perms & 0002) != 0;
    if (!shared) return;
    const std::optional<std::uint32_t> me = sys::effective_uid();
    if (!entry_info.uid || !me) fail_os(EACCES, reported);  // owners unknown: refused
    if (*entry_info.uid == *me || (folder.uid && *entry_info.uid == *folder.uid)) return;
    fail_os(EACCES, reported);
}

Target resolve(const fs::path& path) {
    fs::path cur = path;
    for (int hops = 0; hops < 40; ++hops) {
        if (const std::optional<int> fd = sys::descriptor_of(cur)) return {fd, {}, {}};
        sys::Info here;
        const int err = sys::info(cur, false, here);
        if (err == ENOENT) return {{}, cur, {}};
        check(err, path);
        if (here.type != sys::Type::Symlink) return {{}, cur, here};
        check_not_planted(cur, here, path);
        // What the link leads to may not be a path at all (a pipe through /proc): a pipe or a
        // device is opened through the link by the system, never renamed over.
        sys::Info there;
        if (sys::info(cur, true, there) == 0 && there.type == sys::Type::Other) return {{}, cur, there};
        fs::path next;
        check(sys::read_link(cur, next), path);
        cur = next.is_absolute() ? next : folder_of(cur) / next;
    }
    fail_os(ELOOP, path);
}

}  // namespace orrelin::io
