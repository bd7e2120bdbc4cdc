// The maker's web addresses, shared by the command-line tool and the desktop application.
#pragma once

#include <string_view>

namespace orrelin::links {

// The maker's web site ("Updates" in the tool's closing lines).
inline constexpr std::string_view kMakerWebsite = "https://orrelin.dev";
inline constexpr std::string_view kMakerLinkedIn = "https://www.linkedin.com/in/ulvaresk";
inline constexpr std::string_view kMakerGitHub = "https://github.com/ulvaresk";
// The program's page in its package index (the package "orrelin-pqc").
inline constexpr std::string_view kPackageIndexPage = "https://pypi.org/project/orrelin-pqc/";

}  // namespace orrelin::links
