#include "core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace valtrea {

File open_regular_file(const char* path) noexcept {
  if (path == nullptr) return File();
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return File();
  struct stat info {};
  // Reads of a regular file never block, so O_NONBLOCK is harmless from here on.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return File();
  }
  File file(::fdopen(fd, "rb"));
  if (!file) ::close(fd);
  return file;
}

}  // namespace valtrea
