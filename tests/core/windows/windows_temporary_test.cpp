// Temporary files the Windows way (built for Windows only, run under Wine by scripts/windows):
// made with an access list that grants the user alone from the first byte, whatever the folder
// hands down; removed by the system when the process dies before it keeps them; and the access a
// finished file ends with. The access lists are read back as Windows keeps them.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/hybrid.hpp"
#include "core/io/output.hpp"
#include "core/keys.hpp"
#include "core/sys/windows.hpp"
#include "support/test_support.hpp"

namespace orrelin {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;

// The SID of the user running this program, as text ("S-1-5-21-…").
std::wstring my_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text);
    std::wstring out = text != nullptr ? text : L"";
    LocalFree(text);
    return out;
}

constexpr const wchar_t* kEveryone = L"S-1-1-0";

// One entry of an access list as read back.
struct Entry {
    std::wstring sid;
    bool allowed;
    bool inherited;
    ACCESS_MASK rights;
};

// An access list as read back, and whether the folder's entries are kept out of it.
struct Access {
    bool read = false;
    bool is_protected = false;
    std::vector<Entry> entries;

    // For failure messages: "protected; allow S-1-… 0x1f01ff, allow (inherited) S-1-1-0 …".
    std::string text() const {
        std::string out = is_protected ? "protected" : "not protected";
        for (const Entry& e : entries) {
            char rights[16];
            std::snprintf(rights, sizeof rights, "0x%lx", static_cast<unsigned long>(e.rights));
            out += std::string(e.allowed ? "; allow " : "; deny ") + (e.inherited ? "(inherited) " : "") +
                   sys::windows::narrow(e.sid) + " " + rights;
        }
        return out;
    }

    bool grants(const std::wstring& sid) const {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.sid == sid && e.allowed; });
    }
};

Access access_of(PSECURITY_DESCRIPTOR descriptor, PACL list) {
    Access out;
    out.read = true;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    out.is_protected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(list, i, reinterpret_cast<void**>(&header))) continue;
        // Allowed and denied entries have the same layout: header, mask, SID.
        const auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        wchar_t* text = nullptr;
        ConvertSidToStringSidW(const_cast<DWORD*>(&ace->SidStart), &text);
        out.entries.push_back({text != nullptr ? text : L"?", header->AceType == ACCESS_ALLOWED_ACE_TYPE,
                               (header->AceFlags & INHERITED_ACE) != 0, ace->Mask});
        LocalFree(text);
    }
    LocalFree(descriptor);
    return out;
}

Access access_of(HANDLE h) {
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return {};
    return access_of(descriptor, list);
}

Access access_of(const fs::path& path) {
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = path.native();
    if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return {};
    return access_of(descriptor, list);
}

constexpr const wchar_t* kSystem = L"S-1-5-18";

// Wine makes the access list it answers from the file's Unix mode (the system, the owner, and
// everyone for the bits of others), with no protection flag and no inherited entries; a change
// after the file was made can widen that mode but not narrow it.
bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The access a file made by this program must have while it fills, or when it is private: the
// user's entry and none for anyone else (Wine adds the system's, which may open every file
// anyway); on Windows the user's alone, none of the folder's.
void expect_owner_only(const Access& a, const std::wstring& me) {
    ASSERT_TRUE(a.read) << "the access list could not be read";
    SCOPED_TRACE(a.text());
    EXPECT_TRUE(a.grants(me));
    for (const Entry& e : a.entries) {
        if (e.allowed) {
            EXPECT_TRUE(e.sid == me || (under_wine() && e.sid == kSystem)) << sys::windows::narrow(e.sid);
        }
    }
    if (under_wine()) return;
    EXPECT_TRUE(a.is_protected);
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_FALSE(a.entries[0].inherited);
}

// What the folder hands down to a new file: its entry for everyone.
void expect_folder_entries(const Access& a) {
    ASSERT_TRUE(a.read) << "the access list could not be read";
    SCOPED_TRACE(a.text());
    EXPECT_TRUE(a.grants(kEveryone));
    if (under_wine()) return;
    EXPECT_FALSE(a.is_protected);
    for (const Entry& e : a.entries) EXPECT_TRUE(e.inherited);
}

class WindowsTemporary : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder that hands every new file in it a reading entry for everyone, as a shared
        // folder may: what must not reach a temporary.
        EXPLICIT_ACCESSW entries[2]{};
        const std::wstring me = my_sid();
        PSID sids[2] = {nullptr, nullptr};
        ConvertStringSidToSidW(me.c_str(), &sids[0]);
        ConvertStringSidToSidW(kEveryone, &sids[1]);
        for (int i = 0; i < 2; ++i) {
            entries[i].grfAccessPermissions = i == 0 ? GENERIC_ALL : GENERIC_READ;
            entries[i].grfAccessMode = SET_ACCESS;
            entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
            entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
            entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
        }
        PACL list = nullptr;
        ASSERT_EQ(SetEntriesInAclW(2, entries, nullptr, &list), static_cast<DWORD>(ERROR_SUCCESS));
        std::wstring folder = dir_.path().native();
        const DWORD set = SetNamedSecurityInfoW(
            folder.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
            nullptr, nullptr, list, nullptr);
        LocalFree(list);
        LocalFree(sids[0]);
        LocalFree(sids[1]);
        ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));
        // What an ordinary new file in the folder gets, made without this program's help.
        const fs::path plain = dir_.path() / "plain";
        test_support::write_file(plain, "x");
        ASSERT_TRUE(access_of(plain).grants(kEveryone))
            << "the folder hands nothing down (no inheritance here)";
        fs::remove(plain);
    }

    std::vector<std::wstring> names() const {
        std::vector<std::wstring> out;
        for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().native());
        std::sort(out.begin(), out.end());
        return out;
    }

    const std::wstring me_ = my_sid();
    test_support::TempFolder dir_{"orrelin-windows-temporary"};
};

// From the call that makes it, a temporary grants the user alone; kept and given its final bits,
// a file with bits for others gets the folder's entries like any new file, and an owner-only one
// stays the user's alone.
TEST_F(WindowsTemporary, ANewFileGrantsTheUserAloneUntilItsFinalBits) {
    const fs::path path = dir_.path() / "file.tmp";
    int err = 0;
    std::FILE* f = sys::windows::open_stream(path, sys::windows::Opening::CreateNew, err);
    ASSERT_NE(f, nullptr) << err;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    expect_owner_only(access_of(h), me_);
    ASSERT_EQ(std::fwrite("secret", 1, 6, f), 6u);
    std::fflush(f);
    ASSERT_EQ(sys::windows::keep(f), 0);
    const struct {
        unsigned perms;
        bool for_everyone;
        bool read_only;
    } cases[] = {{0600, false, false}, {0400, false, true}, {0644, true, false},
                 {0444, true, true},   {0666, true, false}, {0600, false, false}};
    bool widened = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.perms);
        ASSERT_EQ(sys::windows::set_access(f, path, c.perms), 0);
        EXPECT_EQ((GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY) != 0, c.read_only);
        if (c.for_everyone) {
            expect_folder_entries(access_of(h));
            widened = true;
        } else if (widened && under_wine()) {
            std::printf(
                "under Wine an access list cannot be narrowed after the file was made: not checked\n");
        } else {
            expect_owner_only(access_of(h), me_);
        }
    }
    std::fclose(f);
    EXPECT_EQ(read_file(path), "secret");
}

// A new file goes when it is closed unless it was kept first (what a process that dies leaves),
// also after it was given its final bits.
TEST_F(WindowsTemporary, ANewFileNotKeptGoesWhenClosed) {
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept" : "not kept");
        const fs::path path = dir_.path() / "file.tmp";
        int err = 0;
        std::FILE* f = sys::windows::open_stream(path, sys::windows::Opening::CreateNew, err);
        ASSERT_NE(f, nullptr) << err;
        ASSERT_EQ(std::fwrite("secret", 1, 6, f), 6u);
        ASSERT_EQ(sys::windows::set_access(f, path, 0644), 0);
        if (kept) {
            ASSERT_EQ(sys::windows::keep(f), 0);
        }
        std::fclose(f);
        EXPECT_EQ(fs::exists(path), kept);
        fs::remove(path);
    }
}

// Through the output layer: a sealed key file is the user's alone, an ordinary output gets what
// the folder hands down, and while either fills no other process can open its temporary.
TEST_F(WindowsTemporary, OutputsEndWithTheirAccessAndTheirTemporaryStaysClosedToOthers) {
    const struct {
        const char* name;
        io::Mode mode;
        bool for_everyone;
    } cases[] = {{"sealed.key", io::Mode::OwnerOnly, false}, {"out.bin", io::Mode::Default, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        io::Output out(dir_.path() / c.name, c.mode);
        out.sink().put(as_bytes("secret"));
        const std::vector<std::wstring> filling = names();
        ASSERT_EQ(filling.size(), 1u);
        HANDLE other = CreateFileW((dir_.path() / filling[0]).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        // Windows refuses to open a file marked for deletion; Wine opens it (for this same user,
        // whom a mode of 0600 lets in).
        if (!under_wine()) {
            EXPECT_EQ(other, INVALID_HANDLE_VALUE) << "the temporary opened by its name while it fills";
        }
        if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
        out.commit();
        if (c.for_everyone) {
            expect_folder_entries(access_of(dir_.path() / c.name));
        } else {
            expect_owner_only(access_of(dir_.path() / c.name), me_);
        }
        EXPECT_EQ(read_file(dir_.path() / c.name), "secret");
        fs::remove(dir_.path() / c.name);
    }
    EXPECT_TRUE(names().empty());
}

// Runs this program's case WindowsKilled.Decrypts on the files in `dir`, and ends it after
// `wait` ms (or lets it finish, with a negative `wait`). Whether it had ended by itself.
bool decrypt_in_child(const fs::path& dir, int wait) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=WindowsKilled.Decrypts";
    SetEnvironmentVariableW(L"ORRELIN_KILL_DIR", dir.c_str());
    // Its report goes nowhere: the parent judges by the folder.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherited, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = null;
    PROCESS_INFORMATION process{};
    const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    CloseHandle(null);
    SetEnvironmentVariableW(L"ORRELIN_KILL_DIR", nullptr);
    if (!started) return false;
    bool ended =
        WaitForSingleObject(process.hProcess, wait < 0 ? 600000 : static_cast<DWORD>(wait)) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(process.hProcess, 9);
    WaitForSingleObject(process.hProcess, 60000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return ended;
}

// A decryption ended at moments spread over its run (first pass, second pass, the end) leaves
// nothing of the plaintext: the system removes the temporary with the process.
TEST_F(WindowsTemporary, AKilledDecryptionLeavesNoPlaintext) {
    const HybridKeypair sender = generate_hybrid_keypair();
    const HybridKeypair recipient = generate_hybrid_keypair();
    test_support::write_file(dir_.path() / "plain", test_support::pattern(48u << 20));
    hybrid_encrypt_file(dir_.path() / "plain", dir_.path() / "data.crelt",
                        {recipient.public_key, recipient.pqc_public_key}, sender.signing_private_key,
                        sender.ml_dsa_65_private_key);
    fs::remove(dir_.path() / "plain");
    save_keypair_to_file(recipient, dir_.path() / "recipient.key", std::nullopt);
    save_keypair_to_file(public_only(sender), dir_.path() / "sender_public.key", std::nullopt);
    const std::vector<std::wstring> inputs = names();

    // A whole run first, for its length (and to show the child decrypts at all).
    const ULONGLONG began = GetTickCount64();
    ASSERT_TRUE(decrypt_in_child(dir_.path(), -1));
    const int whole = static_cast<int>(GetTickCount64() - began);
    ASSERT_TRUE(fs::exists(dir_.path() / "out.bin"));
    EXPECT_EQ(fs::file_size(dir_.path() / "out.bin"), 48u << 20);
    fs::remove(dir_.path() / "out.bin");
    int killed = 0;
    for (int step = 1; step <= 9; ++step) {
        const int wait = whole * step / 10;
        SCOPED_TRACE("ended after " + std::to_string(wait) + " of " + std::to_string(whole) + " ms");
        if (decrypt_in_child(dir_.path(), wait)) {
            fs::remove(dir_.path() / "out.bin");  // finished before the moment came
            continue;
        }
        ++killed;
        // The system may take a moment to close a killed process's files.
        for (int tries = 0; tries < 50 && names() != inputs; ++tries) Sleep(100);
        // Between keeping the finished file and renaming it into place (a few calls) a kill
        // leaves it under its hidden name: only ever complete, every check done.
        for (const std::wstring& name : names()) {
            if (std::find(inputs.begin(), inputs.end(), name) != inputs.end()) continue;
            ASSERT_TRUE(name.starts_with(L".out.bin.") && name.ends_with(L".tmp"))
                << sys::windows::narrow(name);
            EXPECT_EQ(fs::file_size(dir_.path() / name), 48u << 20) << "part of the plaintext was left";
            std::printf("ended while the finished output was being renamed into place\n");
            fs::remove(dir_.path() / name);
        }
    }
    EXPECT_GE(killed, 5) << "too few runs were still going when ended";
}

// The other side of the case above: decrypts ORRELIN_KILL_DIR's data.crelt into out.bin. Skips
// when not started by it.
TEST(WindowsKilled, Decrypts) {
    wchar_t dir[MAX_PATH * 4];
    if (GetEnvironmentVariableW(L"ORRELIN_KILL_DIR", dir, MAX_PATH * 4) == 0)
        GTEST_SKIP() << "only the killing case runs this";
    const fs::path d(dir);
    const HybridKeypair recipient = load_keypair_from_file(d / "recipient.key", std::nullopt);
    const HybridKeypair sender = load_keypair_from_file(d / "sender_public.key", std::nullopt);
    ::testing::internal::CaptureStdout();
    hybrid_decrypt_file(d / "data.crelt", d / "out.bin", recipient, sender.signing_public_key,
                        sender.ml_dsa_65_public_key);
    ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace orrelin
