/*
 * Turns a record id into the name of a stored recording, downloading it on first use, and opens
 * stored recordings by name. GetPath asks the storage first; on a miss fetch builds the URL from
 * the template, checks that it stays on the template's server and hands it to the storage.
 * Concurrent requests for one id share a single download through inFlight_, which mu_ guards.
 * GetFile works apart from this, directly on filesPath_.
 */
#include "history/records.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace callvane::history {

namespace {

struct Server {
  std::string scheme, user, host, port;
  bool operator==(const Server&) const = default;
};

std::optional<Server> serverOf(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<Server> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    auto part = [&](CURLUPart which, unsigned flags) {
      char* text = nullptr;
      std::string value;
      if (curl_url_get(u, which, &text, flags) == CURLUE_OK && text) value = text;
      curl_free(text);
      return value;
    };
    // The default port is filled in when the URL names none, so an http URL without a port equals
    // one with port 80. Absent parts stay empty.
    out = Server{part(CURLUPART_SCHEME, 0), part(CURLUPART_USER, 0), part(CURLUPART_HOST, 0),
                 part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  }
  curl_url_cleanup(u);
  return out;
}

// Without a slash the name cannot leave its directory; "." and ".." consist of permitted
// characters, so they need their own test.
bool plainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

// Only the first %s takes the id, and the id is not scanned again: "a%%b%s" with "7%s" gives
// "a%b7%s".
std::string formatTemplate(const std::string& requestTemplate, const std::string& id) {
  std::string out;
  out.reserve(requestTemplate.size() + id.size());
  bool placed = false;
  for (std::size_t i = 0; i < requestTemplate.size(); ++i) {
    if (requestTemplate[i] == '%' && i + 1 < requestTemplate.size()) {
      if (requestTemplate[i + 1] == 's' && !placed) {
        out += id;
        placed = true;
        ++i;
        continue;
      }
      if (requestTemplate[i + 1] == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
    }
    out.push_back(requestTemplate[i]);
  }
  return out;
}

bool sameServer(const std::string& url, const std::string& reference) {
  const auto a = serverOf(url);
  const auto b = serverOf(reference);
  if (!a || !b) return true;
  return *a == *b;
}

Records::Records(Storage* storage, std::string filesPath, std::string requestTemplate)
    : storage_(storage), filesPath_(std::move(filesPath)), requestTemplate_(std::move(requestTemplate)) {}

Expected<std::string> Records::GetPath(const std::string& record) {
  if (auto name = storage_->Get(record)) return *name;
  std::shared_future<Expected<std::string>> pending;
  std::promise<Expected<std::string>> mine;
  bool fetching = false;
  {
    std::lock_guard lock(mu_);
    auto it = inFlight_.find(record);
    if (it != inFlight_.end()) {
      pending = it->second;
    } else {
      // The link may have appeared while we looked.
      if (auto name = storage_->Get(record)) return *name;
      pending = mine.get_future().share();
      inFlight_.emplace(record, pending);
      fetching = true;
    }
  }
  // Waiting happens after mu_ is released, since the downloading thread needs it to remove its
  // entry.
  if (!fetching) return pending.get();
  Expected<std::string> result = fetch(record);
  mine.set_value(result);
  // The entry goes only after storage_->Add has returned, so a later caller finds either the entry
  // or the stored name. A failure reaches those waiting but is not kept: the next call tries
  // again.
  std::lock_guard lock(mu_);
  inFlight_.erase(record);
  return result;
}

Expected<std::string> Records::fetch(const std::string& record) {
  // c_str() would end at the NUL, so the server check would see only part of the URL.
  if (record.find('\0') != std::string::npos) return Error(ErrorKind::Invalid, "record id contains a NUL byte");
  const std::string url = formatTemplate(requestTemplate_, record);
  // Matters when the template puts %s right after the host: with host "rec", the id ".other/x"
  // would give host "rec.other", while the "/" reference gives "rec".
  if (!sameServer(url, formatTemplate(requestTemplate_, "/"))) {
    return Error(ErrorKind::Invalid, "record id " + record + " would leave the record server");
  }
  return storage_->Add(record, url);
}

Expected<FileHandle> Records::GetFile(const std::string& name) {
  const std::string file = filesPath_ + "/" + name;
  if (!plainName(name)) return Error(ErrorKind::NotFound, "open " + file + ": no such file or directory");
  // O_NONBLOCK: opening a FIFO (or a device) must not wait for a writer;
  // anything but a regular file is refused below before it is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    return Error(err == ENOENT || err == ELOOP ? ErrorKind::NotFound : ErrorKind::Io,
                 "open " + file + ": " + (err == ELOOP ? "no such file or directory" : std::strerror(err)));
  }
  FileHandle handle(fd);
  struct stat st {};
  // Examines the open descriptor, not the path, so the file checked is the one returned even if
  // the name changes meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error(ErrorKind::NotFound, "open " + file + ": not a regular file");
  }
  return handle;
}

}  // namespace callvane::history
