// Reading the files the preprocessor takes in: only regular files, and never more than a bound,
// so that a name such as /dev/zero, /dev/stdin or a FIFO can neither exhaust memory nor block.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace orrery {

enum class SourceRead {
  Read,        // `contents` holds the whole file
  OpenFailed,  // nothing by that name could be opened: a search may try the next candidate
  Refused,     // it opened but is not a regular file, is too long, or could not be read
};

struct SourceIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

// Reads the regular file `path` whole into `contents` (replacing what it held). A file longer
// than `limit` bytes is refused. On failure `error` is "PATH: reason" (for a failed open or read,
// the system's text for the error).
SourceRead read_source_file(const std::string& path, size_t limit, std::string& contents,
                            std::string& error, SourceIdentity* identity = nullptr);

}  // namespace orrery
