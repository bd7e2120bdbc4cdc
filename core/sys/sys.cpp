// What both system layers share: the ownership of an open file.
#include "core/sys/sys.hpp"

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

}  // namespace orrelin::sys
