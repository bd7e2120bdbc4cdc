// Default output names, shared by the command-line tool and the desktop application.
#pragma once

#include <string>
#include <string_view>

namespace orrelin::naming {

// "secret.txt" -> "secret.txt.crelt".
std::string encrypted_file_name(std::string_view input_file);

// Every ".crelt" is removed from the file name; the folder part stays as given
// ("inbox.crelt/secret.txt.crelt" -> "inbox.crelt/secret.txt"). A name without ".crelt", or one
// that would be left empty, gets ".decrypted" appended instead.
std::string decrypted_file_name(std::string_view encrypted_file);

// "alice.key" -> "alice_public.key"; a name without ".key" gets "_public.key" appended.
std::string public_key_file_name(std::string_view private_key_file);

}  // namespace orrelin::naming
