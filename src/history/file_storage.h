// FileStorage: the local copies of call recordings behind the short links.
//
// Add(id, url) downloads a recording into the download directory and links
// the id to the local file name for the store's lifetime (one hour in the
// service); Get(id) finds a live link. Expired links are swept every third of
// the lifetime and their files deleted. The directory belongs to the store
// alone and carries a marker file that says so: claimFilesDirectory clears
// the files of an earlier run from it at start, and refuses a directory
// without the marker that holds anything, so an operator's mistake in the
// setting never deletes what callvane did not put there.
//
// Local names are the last element of the recording's path, with ".mp3"
// appended unless it already ends so, and with every byte other than
// letters, digits, ".", "-" and "_" replaced by "_", so a name is always one
// plain file name that needs no escaping in a link. No two links share a
// file: a name already in use (by a live link, an expired one not yet swept,
// or a download in progress) gets "-2", "-3", ... before its extension, so
// one link's expiry never deletes another link's file.
//
// Downloads go through a Downloader (libcurl in the service, doubles in
// tests). All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "common/error.h"
#include "common/expiring_cache.h"

namespace callvane::history {

// Fetches a URL with a plain GET into an open file.
class Downloader {
 public:
  virtual ~Downloader() = default;
  // Writes the response body to `fd`. Fails on a transport error, a status
  // other than 2xx, the time limit, the size limit or a write error.
  virtual Error Download(const std::string& url, int fd) = 0;
};

struct DownloadLimits {
  std::chrono::milliseconds timeout{60000};
  std::uint64_t maxBytes = 512ull * 1024 * 1024;
};

class CurlDownloader final : public Downloader {
 public:
  explicit CurlDownloader(DownloadLimits limits = {});
  Error Download(const std::string& url, int fd) override;

 private:
  DownloadLimits limits_;
};

class Storage {
 public:
  virtual ~Storage() = default;
  // Downloads `url` and links `id` to the local file name it returns.
  virtual Expected<std::string> Add(const std::string& id, const std::string& url) = 0;
  virtual std::optional<std::string> Get(const std::string& id) = 0;
};

class FileStorage final : public Storage {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` and `sweep` let tests move time; a zero `sweep`
  // starts no sweeper (call sweep() by hand), the default is a third of the
  // lifetime.
  FileStorage(std::string dir, Clock::duration timeLife, std::shared_ptr<Downloader> downloader,
              std::function<Clock::time_point()> now = [] { return Clock::now(); },
              std::optional<Clock::duration> sweep = std::nullopt);

  Expected<std::string> Add(const std::string& id, const std::string& url) override;
  std::optional<std::string> Get(const std::string& id) override;

  // Drops expired links now and deletes their files.
  void sweep() { links_.sweep(); }
  const std::string& dir() const { return dir_; }

 private:
  std::string reserveName(const std::string& wanted);
  void releaseName(const std::string& name);
  void evicted(const std::string& name);

  const std::string dir_;
  const std::shared_ptr<Downloader> downloader_;
  std::mutex mu_;
  std::unordered_set<std::string> names_;  // local names with a file or a download; guarded by mu_
  ExpiringCache<std::string> links_;       // id -> local name
};

// The name of the marker file in a download directory.
inline constexpr const char* kFilesMarker = ".callvane-files";

// Makes `dir` the download directory of this run: a missing directory is
// created with its marker, an empty one gets the marker, and one with the
// marker loses the files and symbolic links of an earlier run (the marker
// and any subdirectory stay). A directory without the marker that holds
// anything is left untouched and refused with an ErrorKind::Invalid error;
// other errors (ErrorKind::Io) say the directory cannot be made or read.
Error claimFilesDirectory(const std::string& dir);

// The local file name for a recording path (see above), before uniqueness.
std::string localFileName(const std::string& path);
// The last element of a slash-separated path ("." for an empty one).
std::string pathBase(std::string_view path);
// Query escaping: letters, digits, "-", "_", ".", "~" stay, a space becomes
// "+", every other byte "%XX".
std::string queryEscape(std::string_view text);
// The URL a recording is fetched from: the file name escaped in place, every
// "+" sent as "%2B", and bytes a URL cannot carry (spaces, controls,
// non-ASCII) percent-encoded.
std::string downloadUrl(const std::string& path, const std::string& fileName);

}  // namespace callvane::history
