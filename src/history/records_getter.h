// RecordsGetter: how the command API and the HTTP routes reach call
// recordings. Records (the download store) implements it; a test double
// can stand in. Both operations may be called from many threads at once.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>

#include "common/error.h"

namespace callvane::history {

// An open, read-only file descriptor that closes itself.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class RecordsGetter {
 public:
  virtual ~RecordsGetter() = default;

  // The local file name (no directory) of the recording `record`,
  // downloading it first when no live link exists.
  virtual Expected<std::string> GetPath(const std::string& record) = 0;
  // Opens a file of the download directory by its bare name. A name that
  // could leave the directory is refused with ErrorKind::NotFound.
  virtual Expected<FileHandle> GetFile(const std::string& name) = 0;
};

}  // namespace callvane::history
