#include "core/base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/file_descriptor.h"

namespace vesko {

Result<std::string> read_regular_file(const std::filesystem::path& file, uint64_t max_bytes) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return fail(Error::from_errno());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno());
    if (S_ISDIR(st.st_mode)) return fail(Error::from_os(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file", ErrorKind::InvalidData);
    const auto too_large = [&] { return fail(fmt::format("larger than {} bytes", max_bytes), ErrorKind::InvalidData); };
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
    std::string bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::from_errno());
        if (n == 0) return bytes;
        if (uint64_t{bytes.size()} + static_cast<uint64_t>(n) > max_bytes) return too_large();
        bytes.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace vesko
