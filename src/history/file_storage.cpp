/*
 * Downloads call recordings over HTTP into one directory and maps ids to the local file names for
 * a limited time. Add reserves a unique name, opens the file, has the Downloader fill it and only
 * then puts the link into links_; a failure before that gives the name back. When links_ drops a
 * link, its callback deletes the file and then frees the name. mu_ guards the set of names alone
 * and is not held during file or network work. claimFilesDirectory stands apart from the class and
 * deletes files without looking at links, so it must run before the first Add.
 */
#include "history/file_storage.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/log.h"

namespace callvane::history {

namespace fs = std::filesystem;

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::size_t kMaxNameBytes = 200;  // well below the 255 a file name may have

bool plainNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool endsWithMp3(std::string_view name) {
  return name.size() >= 4 && ::strncasecmp(name.data() + name.size() - 4, ".mp3", 4) == 0;
}

// libcurl wants its global setup done once, before the first handle. call_once also makes a second
// constructor on another thread wait until that setup has finished.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string pathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above turns "rec/a.mp3/" into "rec/a.mp3" and a path of slashes into "/". That one
  // needs its own answer, since cutting after its slash would give an empty name.
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The extension is added before bytes are replaced and the length is cut, so every result ends in
// ".mp3" in some letter case and has at least four bytes, which reserveName relies on. "rec/a b"
// becomes "a b.mp3" and then "a_b.mp3"; an empty path gives "..mp3".
std::string localFileName(const std::string& path) {
  std::string name = pathBase(path);
  if (!endsWithMp3(name)) name += ".mp3";
  for (char& c : name) {
    if (!plainNameByte(static_cast<unsigned char>(c))) c = '_';
  }
  // Keeps the first 196 bytes and the extension, 200 in all, which leaves room for the number
  // reserveName may insert. Only ASCII is left by now, so the cut cannot split a character.
  if (name.size() > kMaxNameBytes) name = name.substr(0, kMaxNameBytes - 4) + name.substr(name.size() - 4);
  return name;
}

std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string downloadUrl(const std::string& path, const std::string& fileName) {
  std::string url = path;
  // When the caller had to append ".mp3", the name does not occur in the URL; nothing is replaced
  // then and only the loop below encodes.
  if (const auto at = url.find(fileName); at != std::string::npos && !fileName.empty()) {
    url.replace(at, fileName.size(), queryEscape(fileName));
  }
  std::string out;
  out.reserve(url.size() + 16);
  // "%" passes through unchanged, so the escapes queryEscape has just made are not encoded a
  // second time.
  for (unsigned char c : url) {
    if (c == '+') {
      out += "%2B";
    } else if (c <= ' ' || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
               c == '{' || c == '|' || c == '}') {
      // What a URL cannot carry as is goes percent-encoded, as HTTP clients
      // do when they send such a path.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// CurlDownloader

CurlDownloader::CurlDownloader(DownloadLimits limits) : limits_(limits) { initCurl(); }

Error CurlDownloader::Download(const std::string& url, int fd) {
  // What the write callback and the code after the transfer share: libcurl reports just a write
  // error when the callback stops it, and tooBig and writeErrno keep the reason.
  struct Sink {
    int fd;
    std::uint64_t written = 0;
    std::uint64_t max;
    bool tooBig = false;
    int writeErrno = 0;
  } sink{fd, 0, limits_.maxBytes};
  // The unary plus turns the lambda into a plain function pointer; curl_easy_setopt is variadic
  // and could not take the closure object itself.
  auto write = +[](char* data, size_t size, size_t n, void* user) -> size_t {
    auto* s = static_cast<Sink*>(user);
    const size_t total = size * n;
    // Counts the bytes as they arrive, so the limit also holds when the server announces no
    // length. Returning fewer bytes than were passed in makes libcurl abort the transfer.
    if (s->written + total > s->max) {
      s->tooBig = true;
      return 0;
    }
    size_t done = 0;
    while (done < total) {
      // write may take only part of the block or be interrupted by a signal, so it goes on from
      // done until the whole block is stored.
      const ssize_t w = ::write(s->fd, data + done, total - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        s->writeErrno = errno;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
    s->written += total;
    return total;
  };

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Error(ErrorKind::Other, "cannot start a download");
  char message[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  // Keeps libcurl from using signals for its timeouts, which does not work in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Only web URLs, also after a redirect: a record server must not be able
  // to point the service at local files or other protocols.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.maxBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  const std::string quoted = "\"" + url + "\"";
  // The sink's own reasons come before rc, because both of its aborts would otherwise show up as
  // the same general write error.
  if (sink.tooBig || rc == CURLE_FILESIZE_EXCEEDED) {
    return Error(ErrorKind::Invalid, "Get " + quoted + ": recording larger than " + std::to_string(limits_.maxBytes) +
                                         " bytes");
  }
  if (sink.writeErrno != 0) {
    return Error(ErrorKind::Io, "Get " + quoted + ": write: " + std::strerror(sink.writeErrno));
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    const auto ms = limits_.timeout.count();
    // 60000 ms reads "60 s", while 1500 ms stays "1500 ms".
    const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return Error(ErrorKind::Timeout, "Get " + quoted + ": no complete answer within " + limit);
  }
  if (rc != CURLE_OK) {
    return Error(ErrorKind::Io, "Get " + quoted + ": " + (message[0] ? message : curl_easy_strerror(rc)));
  }
  // libcurl counts an error page as a successful transfer, so the status is tested here. Its body
  // is already in fd by then, and the caller has to discard the file.
  if (status < 200 || status > 299) {
    return Error(ErrorKind::NotFound, "Get " + quoted + ": record server answered status " + std::to_string(status));
  }
  return {};
}

// FileStorage

FileStorage::FileStorage(std::string dir, Clock::duration timeLife, std::shared_ptr<Downloader> downloader,
                         std::function<Clock::time_point()> now, std::optional<Clock::duration> sweep)
    : dir_(std::move(dir)),
      downloader_(std::move(downloader)),
      links_(timeLife, sweep.value_or(timeLife / 3), std::move(now)) {
  // links_ is the last member declared and so the first destroyed: the names, the mutex and the
  // directory this callback uses outlive it.
  links_.setEvictionCallback([this](const std::string&, const std::string& name) { evicted(name); });
}

namespace {

Error markAsOurs(const fs::path& dir) {
  const fs::path marker = dir / kFilesMarker;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error(ErrorKind::Io, "create " + marker.string() + ": " + std::strerror(errno));
  static constexpr char kText[] = "callvane keeps downloaded recordings here and clears them at start.\n";
  const bool written = ::write(fd, kText, sizeof kText - 1) == ssize_t(sizeof kText - 1);
  ::close(fd);
  if (!written) return Error(ErrorKind::Io, "write " + marker.string());
  return {};
}

}  // namespace

Error claimFilesDirectory(const std::string& dir) {
  if (dir.empty()) return Error(ErrorKind::Invalid, "files directory not set");
  std::error_code ec;
  const fs::path path(dir);
  const auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    fs::create_directories(path, ec);
    if (ec) return Error(ErrorKind::Io, "create " + dir + ": " + ec.message());
    return markAsOurs(path);
  }
  if (!fs::is_directory(path, ec)) return Error(ErrorKind::Invalid, dir + " is not a directory");
  const bool ours = fs::exists(fs::symlink_status(path / kFilesMarker, ec));
  // Entries are collected first and removed only after the marker check, so a refused directory
  // loses nothing.
  std::vector<fs::path> earlier;
  bool holdsOthers = false;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == kFilesMarker) continue;
    // Looks at the entry itself, not at what a link points to; the removal below likewise takes
    // the link and leaves its target.
    const auto type = it->symlink_status(ec).type();
    if (type == fs::file_type::regular || type == fs::file_type::symlink) {
      earlier.push_back(it->path());
    } else {
      holdsOthers = true;
    }
  }
  if (ec) return Error(ErrorKind::Io, "read " + dir + ": " + ec.message());
  if (!ours) {
    if (!earlier.empty() || holdsOthers) {
      return Error(ErrorKind::Invalid, dir + " holds files callvane did not put there (no " +
                                           std::string(kFilesMarker) +
                                           " marker); name an empty or new directory for the downloaded recordings");
    }
    return markAsOurs(path);
  }
  // Files of an earlier run have no links any more.
  for (const auto& file : earlier) fs::remove(file, ec);
  return {};
}

// Search and insert happen under one lock, so two downloads cannot get the same name. With "a.mp3"
// and "a-2.mp3" taken, the result is "a-3.mp3". `wanted` must have at least four bytes, or the
// subtraction wraps and substr throws.
std::string FileStorage::reserveName(const std::string& wanted) {
  std::lock_guard lock(mu_);
  std::string name = wanted;
  const std::string stem = wanted.substr(0, wanted.size() - 4);
  const std::string extension = wanted.substr(wanted.size() - 4);
  for (int n = 2; names_.count(name) > 0; ++n) name = stem + "-" + std::to_string(n) + extension;
  names_.insert(name);
  return name;
}

void FileStorage::releaseName(const std::string& name) {
  std::lock_guard lock(mu_);
  names_.erase(name);
}

// The file goes before the name: freed first, the name could be reserved by a new Add whose file
// this would then delete.
void FileStorage::evicted(const std::string& name) {
  std::error_code ec;
  fs::remove(fs::path(dir_) / name, ec);  // already gone is fine
  releaseName(name);
}

Expected<std::string> FileStorage::Add(const std::string& id, const std::string& url) {
  std::error_code ec;
  // An existing directory is fine; a real failure shows at open. One made
  // here carries the marker, so the next start clears it.
  if (fs::create_directories(dir_, ec)) (void)markAsOurs(dir_);

  const std::string name = reserveName(localFileName(url));
  const std::string file = (fs::path(dir_) / name).string();
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    // errno is saved first, since releasing the name may change it.
    const int err = errno;
    releaseName(name);
    return Error(ErrorKind::Io, "open " + file + ": " + std::strerror(err));
  }
  // The URL escapes the name as the recording's own (".mp3" appended when
  // missing), not the local, made-safe one.
  std::string recordName = pathBase(url);
  if (!endsWithMp3(recordName)) recordName += ".mp3";
  const Error failed = downloader_->Download(downloadUrl(url, recordName), fd);
  ::close(fd);
  if (failed) {
    // Nothing half-downloaded stays behind or gets linked.
    fs::remove(file, ec);
    releaseName(name);
    return failed;
  }
  links_.remove(id);  // a link this one replaces takes its own file with it
  links_.set(id, name);
  return name;
}

std::optional<std::string> FileStorage::Get(const std::string& id) { return links_.get(id); }

}  // namespace callvane::history
