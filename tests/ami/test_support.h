// Helpers shared by the AMI tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/time.h"

namespace callvane::testing {

namespace fs = std::filesystem;

// An ostream that other threads may write while the test reads it.
class SharedStream : public std::ostream {
 public:
  // The base class is built before buffer_, which is fine because std::ostream only stores the
  // pointer here and writes nothing through it.
  SharedStream() : std::ostream(&buffer_) {}
  // Returns a copy made under the lock, so the caller can search it while other threads go on
  // writing.
  std::string text() const {
    std::lock_guard lock(buffer_.mu);
    return buffer_.data;
  }
  // Works on one snapshot. The search resumes one character after each hit, so overlapping matches
  // count: "aa" is found twice in "aaa".
  std::size_t count(const std::string& needle) const {
    const std::string all = text();
    std::size_t n = 0;
    for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  // No put area is ever set, so each write reaches xsputn or overflow and takes the lock there.
  // One chunk is never split, but a chain of several << calls may interleave with another
  // thread's.
  struct Buffer : std::streambuf {
    mutable std::mutex mu;
    std::string data;
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu);
      data.append(s, static_cast<std::size_t>(n));
      return n;
    }
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) {
        std::lock_guard lock(mu);
        data.push_back(static_cast<char>(c));
      }
      return c;
    }
  };
  Buffer buffer_;
};

// Sends the console log to a SharedStream for the life of the object.
class LogCapture {
 public:
  // The log holds a plain pointer to `stream`, so the destructor has to reset it before the stream
  // goes away.
  LogCapture() { log::setConsoleStream(&stream); }
  ~LogCapture() { log::setConsoleStream(nullptr); }
  SharedStream stream;
};

// Polls `condition` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline: a condition that came true during the final sleep still
  // counts, and a zero limit still tests once.
  return condition();
}

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    // The process id keeps parallel test programs apart, and the counter keeps directories within
    // one program apart.
    path_ =
        fs::temp_directory_path() / ("callvane-ami-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // A process id can be reused, so leftovers from a killed run are cleared first.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A missing file gives an empty string, the same as an empty file.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A clock the test moves by hand.
struct ManualClock {
  std::mutex mu;
  Time now;
  // The text must parse, as the result is dereferenced unchecked here and in set().
  explicit ManualClock(const char* text) : now(*Time::parse(text)) {}
  void set(const char* text) {
    std::lock_guard lock(mu);
    now = *Time::parse(text);
  }
  // The returned function refers to this object and must not outlive it.
  std::function<Time()> fn() {
    return [this] {
      std::lock_guard lock(mu);
      return now;
    };
  }
};

// A child process with its output in files, killed at the end if still running.
class ChildProcess {
 public:
  // `env` holds extra "NAME=value" settings for the child.
  ChildProcess(std::vector<std::string> argv, const fs::path& dir, const std::string& name,
               std::vector<std::string> env = {})
      : out_((dir / (name + ".out")).string()), err_((dir / (name + ".err")).string()) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // putenv keeps the pointer instead of copying, so the strings must live until execv; `env`
      // is the child's own copy and does.
      for (auto& setting : env) ::putenv(setting.data());
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Status 126 means the directory could not be entered, 127 that execv failed. _exit skips
      // the exit handlers and stream flushing inherited from the test program.
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> args;
      // execv takes a null-terminated array and does no PATH search, so argv[0] must be a usable
      // path.
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status (128 + signal when killed), or -1 when still running after `limit`.
  int wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the id may be given to another process. Clearing it keeps signal() and the
        // destructor from killing a stranger, and lets later wait() calls return the stored
        // status.
        pid_ = -1;
        // An exit(3) gives 3; death by SIGKILL (9) gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace callvane::testing
