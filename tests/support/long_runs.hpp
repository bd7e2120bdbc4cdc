// Whether this run takes the long forms of the tests that have them (larger files, more rounds):
// only when ORRELIN_CI is exactly "1", as CI's first stage sets it. Every test with a long form
// asks here, so that one switch turns them all on or off.
#pragma once

#include <cstdlib>
#include <string_view>

namespace orrelin::test_support {

inline bool long_runs() {
    const char* ci = std::getenv("ORRELIN_CI");
    return ci != nullptr && std::string_view(ci) == "1";
}

}  // namespace orrelin::test_support
