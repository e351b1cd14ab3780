// Reading a small file that must be a regular file. The path may name a FIFO
// (an open that would wait for a writer for ever), a device that never ends, or a
// folder: the open never waits, and only a regular file within the limit is read.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/base/error.h"

namespace vesko {

// The whole file. Errors, without the path (the caller names the file): the
// system's error when the open or a read fails (a folder reads as "Is a
// directory"), ErrorKind::InvalidData
// when the path is not a regular file or holds more than max_bytes (also when it
// grows past them while it is read). A read that fails part-way is an error,
// never a shorter file.
Result<std::string> read_regular_file(const std::filesystem::path& file, uint64_t max_bytes);

}  // namespace vesko
