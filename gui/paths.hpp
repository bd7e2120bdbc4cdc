// Paths between Qt's text and the core: file-system paths and the shared default output names.
#pragma once

#include <QString>
#include <filesystem>

namespace orrelin::gui {

std::filesystem::path to_fs(const QString& path);

// The core's default names (core/crelt/naming.hpp), for paths as the form holds them.
QString encrypted_name(const QString& input_file);
QString decrypted_name(const QString& encrypted_file);
QString public_key_name(const QString& private_key_file);

}  // namespace orrelin::gui
