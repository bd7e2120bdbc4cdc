// The output layer every writer goes through (key files, crelt files, decrypted files).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "core/base/types.hpp"
#include "core/io/errors.hpp"
#include "core/io/sink.hpp"
#include "core/io/source.hpp"

namespace orrelin::io {

// Default: a new file gets 0666 less the umask; a replaced file keeps its own permission bits.
// OwnerOnly (a sealed private key): exactly 0600, also over a file that had other bits.
enum class Mode { Default, OwnerOnly };

// One output file, as create-or-truncate promises it, without its hazards. The contents are
// complete and every check of the caller done before the target sees a byte:
//
// - A new or replaced regular file is written into an unnamed temporary file in the target's
//   folder (a hidden named one, ".NAME.XXXXXX.tmp", where the file system has no unnamed files),
//   flushed, linked or renamed over the target, and the folder flushed. A killed process leaves
//   no unnamed file behind (a named one: see remove_pending_temporaries); on any failure an old
//   target keeps its contents.
// - The temporary file is owner-only (0600) while it fills. It takes its final permission bits
//   at commit(), before it is linked or renamed into place: a new file's are 0666 less the umask.
// - Replacing keeps identity: the new file gets the old file's owner and group where the process
//   may set them, before any content is written, and the old file's permission bits at commit()
//   (OwnerOnly: 0600).
// - A target with other hard links, or in a folder the caller may not write to, is written in
//   place once the new contents are complete elsewhere (in memory when small, else in an unnamed
//   scratch file), so every name sees them; a full disk found before that step changes nothing.
// - A FIFO, a device, a socket, and this process's own descriptors named as /dev/stdout or
//   /dev/fd/N, are written into only at commit(), never renamed over; a regular file reached
//   through a descriptor is written at that descriptor's offset.
// - A symbolic link as the last component is followed as the kernel's protected_symlinks rule
//   allows, whatever the system's setting: not in a sticky world-writable folder unless the link
//   belongs to the caller or to the folder's owner (else PermissionDenied, nothing written).
// - A target that is a folder is IsADirectory; a missing folder FileNotFound; a target the caller
//   may not write PermissionDenied; all of them before the producer runs.
//
// Nothing reaches the target unless commit() is called; destroying an uncommitted Output
// discards everything. SIGXFSZ is ignored from the first Output on, so that exceeding a
// file-size limit is an error (EFBIG) rather than the end of the process.
class Output final : public Destination {
public:
    // `read_back`: the producer will read its output back (Sink::read_back), so large pieces stay
    // in the page cache instead of going to the disk uncached.
    Output(const std::filesystem::path& path, Mode mode = Mode::Default, bool read_back = false);
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() override;

    Sink& sink() override;
    void commit() override;
    // Whether the contents wait, until commit(), in a temporary file with a name beside the
    // target, which a process killed outright (SIGKILL, a power cut) leaves behind. False for an
    // unnamed temporary file and for contents that wait in memory or in an unnamed scratch file.
    bool temporary_is_named() const noexcept override;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The whole contents at once, or produced in pieces by `produce`; an exception from `produce`
// propagates unchanged and leaves the target as it was.
void write_file(const std::filesystem::path& path, ByteView data, Mode mode = Mode::Default);
void write_file_with(const std::filesystem::path& path, const std::function<void(Sink&)>& produce,
                     Mode mode = Mode::Default);

// Test seam: false makes every temporary file a named one, as on systems without unnamed files.
// Returns the previous setting.
bool set_unnamed_temporaries(bool allowed) noexcept;

}  // namespace orrelin::io
