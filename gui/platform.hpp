// What differs between Windows, macOS, Linux and WSL: WSL detection, opening a web address,
// the fatal start-up box, and where the cryptographic core lives.
#pragma once

#include <QString>
#include <filesystem>
#include <optional>
#include <string>

namespace orrelin::gui::platform {

// WSL when `distro_name` is non-empty, else when `version_file` mentions "microsoft" in any case.
bool is_wsl(const std::optional<std::string>& distro_name, const std::filesystem::path& version_file);
// The same for this process: WSL_DISTRO_NAME and /proc/version.
bool is_wsl_here();

// Opens `url` the platform's way; throws orrelin::Error when the opener cannot be started.
void open_url(const QString& url);

// The fatal start-up message: the system's message box on Windows and macOS, or "{title}: {message}"
// on standard error where it cannot be shown. On Linux the line always goes to standard error, and
// with a display set the message is also shown by zenity, kdialog or xmessage, the first that works.
void fatal_startup_error(const QString& title, const QString& message);

// The path of the code file that holds the cryptographic core.
std::string backend_module_path();

}  // namespace orrelin::gui::platform
