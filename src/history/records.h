// Records: turns a recording id into a local file name (downloading it
// through the link store when no live link exists) and opens local files by
// name for the HTTP file route. The RecordsGetter the command API and the
// HTTP routes hold.
//
// The download URL is the request template with the id in place of its
// "%s". An id that would change the template's server (scheme, host, port or
// login) is refused: ids come from outside, the record server is
// configuration.
//
// Thread-safe. Concurrent requests for the same id share one download.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "history/file_storage.h"
#include "history/records_getter.h"

namespace callvane::history {

class Records final : public RecordsGetter {
 public:
  // `storage` must live as long as this; `filesPath` is its directory.
  Records(Storage* storage, std::string filesPath, std::string requestTemplate);

  Expected<std::string> GetPath(const std::string& record) override;
  // Opens a file of the download directory. Only plain names are served
  // (letters, digits, ".", "-", "_", as the store makes them, and not "." or
  // ".."): separators, NUL, escapes and anything else are refused as not
  // found, so no name reaches outside the directory.
  Expected<FileHandle> GetFile(const std::string& name) override;

 private:
  Expected<std::string> fetch(const std::string& record);

  Storage* storage_;
  const std::string filesPath_;
  const std::string requestTemplate_;
  std::mutex mu_;
  std::map<std::string, std::shared_future<Expected<std::string>>> inFlight_;  // guarded by mu_
};

// The template with `id` in place of the first "%s" ("%%" reads as "%").
std::string formatTemplate(const std::string& requestTemplate, const std::string& id);

// Whether `url` names the same server (scheme, login, host and port) as
// `reference`. Unparsable URLs compare as the same: the download fails on
// them anyway.
bool sameServer(const std::string& url, const std::string& reference);

}  // namespace callvane::history
