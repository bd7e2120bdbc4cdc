/*
 * Derives output names from the path's text alone; the disk is not looked at, so a name given here
 * may already be taken.
 */
#include "core/crelt/naming.hpp"

namespace orrelin::naming {

namespace {

constexpr std::string_view kCrelt = ".crelt";

// Where the file name starts: after the last folder separator.
std::size_t name_start(std::string_view path) {
#ifdef _WIN32
    const std::size_t cut = path.find_last_of("/\\");
#else
    const std::size_t cut = path.rfind('/');
#endif
    return cut == std::string_view::npos ? 0 : cut + 1;
}

}  // namespace

std::string encrypted_file_name(std::string_view input_file) {
    return std::string(input_file) + std::string(kCrelt);
}

std::string decrypted_file_name(std::string_view encrypted_file) {
    const std::size_t start = name_start(encrypted_file);
    std::string name;
    std::string_view rest = encrypted_file.substr(start);
    // "a.crelt.txt.crelt" adds "a", then ".txt", and leaves rest empty, which gives "a.txt".
    for (std::size_t at; (at = rest.find(kCrelt)) != std::string_view::npos;) {
        name += rest.substr(0, at);
        rest.remove_prefix(at + kCrelt.size());
    }
    name += rest;
    // Equal length means that nothing was removed. ".crelt" leaves an empty name and so becomes
    // ".crelt.decrypted".
    if (name.empty() || name.size() == encrypted_file.size() - start)
        return std::string(encrypted_file) + ".decrypted";
    return std::string(encrypted_file.substr(0, start)) + name;
}

std::string public_key_file_name(std::string_view private_key_file) {
    // Only one ending is taken off: "a.key.key" becomes "a.key_public.key".
    if (private_key_file.ends_with(".key")) private_key_file.remove_suffix(4);
    return std::string(private_key_file) + "_public.key";
}

}  // namespace orrelin::naming
