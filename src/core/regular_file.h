// Opening a file that is to be read whole: parameter and speaker files.
#pragma once

#include <cstdio>
#include <memory>

namespace valtrea {

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }  // a failed close changes nothing read
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` (its bytes are the file name, as Linux has them) for binary
// reading, or returns null when it cannot be opened or is not a regular file.
// The open itself never blocks: a FIFO or a device would otherwise wait for a
// writer forever, and a directory opens for reading too; all of them are
// refused after a look at what was opened.
File open_regular_file(const char* path) noexcept;

}  // namespace valtrea
