#include "source_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orrery {
namespace {

SourceRead fail(const std::string& path, const char* reason, std::string& error,
                SourceRead status) {
  error = path;
  error += ": ";
  error += reason;
  return status;
}

// Closes the descriptor on every way out of the read.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

SourceRead read_source_file(const std::string& path, size_t limit, std::string& contents,
                            std::string& error, SourceIdentity* identity) {
  // A name holding a zero byte names no file: the system would open the name cut at that byte.
  if (path.find('\0') != std::string::npos) {
    return fail(path, std::strerror(ENOENT), error, SourceRead::OpenFailed);
  }
  // Non-blocking, so that opening a FIFO with no writer returns at once and fstat can refuse it.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return fail(path, std::strerror(errno), error, SourceRead::OpenFailed);
  struct stat info;
  if (::fstat(file.fd, &info) != 0) {
    return fail(path, std::strerror(errno), error, SourceRead::Refused);
  }
  if (S_ISDIR(info.st_mode)) return fail(path, std::strerror(EISDIR), error, SourceRead::Refused);
  if (!S_ISREG(info.st_mode)) return fail(path, "not a regular file", error, SourceRead::Refused);
  if (static_cast<unsigned long long>(info.st_size) > limit) {
    return fail(path, "file longer than maxoutput", error, SourceRead::Refused);
  }
  if (identity) *identity = {info.st_dev, info.st_ino};

  // The size is a hint (files under /proc report 0): read to the end, within the bound.
  contents.clear();
  contents.reserve(static_cast<size_t>(info.st_size));
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, block, sizeof block);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(path, std::strerror(errno), error, SourceRead::Refused);
    }
    if (static_cast<size_t>(n) > limit - contents.size()) {
      return fail(path, "file longer than maxoutput", error, SourceRead::Refused);
    }
    contents.append(block, static_cast<size_t>(n));
  }
  return SourceRead::Read;
}

}  // namespace orrery
