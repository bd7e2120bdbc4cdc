/*
 * Pins the names given to encrypted, decrypted and public-key files. Decrypting takes each .crelt
 * out of the last path component; when there is none, or nothing would be left, the name stays
 * whole and gains .decrypted.
 */
#include "core/crelt/naming.hpp"

#include <gtest/gtest.h>

namespace orrelin::naming {
namespace {

TEST(Naming, DecryptedNameDropsCreltFromTheFileNameOnly) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"secret.txt.crelt", "secret.txt"},
        {"a.crelt.crelt", "a"},
        {"x.crelt.y", "x.y"},
        {"archive.bin", "archive.bin.decrypted"},
        {"inbox.crelt/secret.txt.crelt", "inbox.crelt/secret.txt"},
        {"inbox.crelt/plain", "inbox.crelt/plain.decrypted"},
        {"/tmp/d.crelt/e.crelt", "/tmp/d.crelt/e"},
        {".crelt", ".crelt.decrypted"},  // nothing would be left of the name
        {"dir/.crelt", "dir/.crelt.decrypted"},
    };
    for (const auto& c : cases) EXPECT_EQ(decrypted_file_name(c.in), c.out) << c.in;
}

TEST(Naming, EncryptedAndPublicKeyNames) {
    EXPECT_EQ(encrypted_file_name("notes.txt"), "notes.txt.crelt");
    EXPECT_EQ(encrypted_file_name("a.crelt"), "a.crelt.crelt");
    // Just one .key comes off the end before _public.key goes on, so alice.key.key keeps its inner
    // .key.
    EXPECT_EQ(public_key_file_name("keys/alice.key"), "keys/alice_public.key");
    EXPECT_EQ(public_key_file_name("alice.key.key"), "alice.key_public.key");
    EXPECT_EQ(public_key_file_name("alice"), "alice_public.key");
}

}  // namespace
}  // namespace orrelin::naming
