// What both system layers share: the ownership of an open file, the words for an error.
#include "core/sys/sys.hpp"

#include <cstring>

namespace orrelin::sys {

File::File(File&& other) noexcept : h_(other.h_) {
    other.h_ = nullptr;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        h_ = other.h_;
        other.h_ = nullptr;
    }
    return *this;
}

File::~File() {
    close();
}

bool File::is_open() const noexcept {
    return h_ != nullptr;
}

#ifndef _WIN32
std::string describe_error(int err) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err);
}
#endif

}  // namespace orrelin::sys
