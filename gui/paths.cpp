/*
 * Converts paths between Qt strings and the core: a name is encoded to the file system's bytes,
 * passed to the core's naming rule and decoded back, so the naming rules stay in the core.
 */
#include "gui/paths.hpp"

#include <QFile>

#include "core/crelt/naming.hpp"

namespace orrelin::gui {
namespace {

std::string to_bytes(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

QString from_bytes(const std::string& path) {
    return QFile::decodeName(QByteArray::fromStdString(path));
}

}  // namespace

std::filesystem::path to_fs(const QString& path) {
#if defined(_WIN32)
    // The wide string goes in directly, so no 8-bit encoding can lose characters.
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(to_bytes(path));
#endif
}

QString encrypted_name(const QString& input_file) {
    return from_bytes(naming::encrypted_file_name(to_bytes(input_file)));
}

QString decrypted_name(const QString& encrypted_file) {
    return from_bytes(naming::decrypted_file_name(to_bytes(encrypted_file)));
}

QString public_key_name(const QString& private_key_file) {
    return from_bytes(naming::public_key_file_name(to_bytes(private_key_file)));
}

}  // namespace orrelin::gui
