// An owned file descriptor, and the whole-buffer write the writers of files and of the
// standard error share.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace vesko {

// Closed once, when its owner drops it, or by close().
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now, reporting the error a deferred write may only show here.
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }
    // Hands the descriptor over; this one is then empty.
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Writes all size bytes, going on after a short or an interrupted write; false once a
// write fails or writes nothing, with errno as that write left it. It calls nothing but
// write(2), so a signal handler may use it.
bool write_all(int fd, const void* data, size_t size);
inline bool write_all(int fd, std::string_view text) { return write_all(fd, text.data(), text.size()); }

}  // namespace vesko
