// callvane-history: check, dump, count and load a history file while the
// service is stopped (the service holds the file's lock while it runs).
//
//   callvane-history check FILE
//   callvane-history dump FILE SECTION [N] [--reverse]
//   callvane-history stats FILE
//   callvane-history load FILE SECTION [--limit N] < records.jsonl
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "history/history.h"

namespace {

using namespace callvane;

// Limits how long the read-only commands wait for the file's lock. While the service is running
// they fail with an error after about three seconds instead of hanging.
constexpr std::uint64_t kLockWaitMillis = 3000;

// The file is read through a memory map, so pages cut off by another
// process (the service's lock is only advisory) fault with SIGBUS instead of
// failing a read. That fault is reported as what it is, a damaged file, from
// the signal handler itself: only write() and _exit() are safe there.
char faultMessage[4096];
// Set together with faultMessage before the handler is installed. The handler needs the length
// because the text is not NUL-terminated.
std::size_t faultMessageLength = 0;

// Must not return: the faulting read would run again and raise the same signal. Status 1 is what
// the commands also return for a damaged file.
extern "C" void onBusError(int) {
  ssize_t ignored = ::write(STDERR_FILENO, faultMessage, faultMessageLength);
  (void)ignored;
  ::_exit(1);
}

// Builds the message in advance, since the handler cannot safely allocate or format text. Text
// beyond the 4096 bytes of the buffer is cut off. The handler is installed last, so it cannot find
// a half-written message.
void reportTruncationAsDamage(const std::string& file) {
  const std::string text =
      file + ": damaged file: it was cut short while being read (truncated by another process?)\n";
  faultMessageLength = std::min(text.size(), sizeof faultMessage);
  std::memcpy(faultMessage, text.data(), faultMessageLength);
  struct sigaction action {};
  action.sa_handler = onBusError;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

// Returns 2 so that main() can end with "return usage()" and callers can tell a wrong command line
// from status 1, a failure or a damaged file.
int usage() {
  std::cerr << "usage:\n"
               "  callvane-history check FILE\n"
               "      walk every page; exit status 1 and one line per fault when the file is damaged\n"
               "  callvane-history dump FILE SECTION [N] [--reverse]\n"
               "      print the values of SECTION (e.g. history, users/user_201) as JSON lines,\n"
               "      oldest first, newest first with --reverse; at most N\n"
               "  callvane-history stats FILE\n"
               "      page and key counts\n"
               "  callvane-history load FILE SECTION [--limit N]\n"
               "      store JSON lines from standard input as the service does: call detail records\n"
               "      into history sections, details into users/ sections, trimmed as the service\n"
               "      trims them: a users/ section keeps the newest N+1 details (default N = 50)\n"
               "\n"
               "The file is read through a memory map. A file that another process truncates while it\n"
               "is read is reported as damaged (status 1); nothing read before that is guaranteed.\n";
  return 2;
}

// Used by check, stats and dump. load writes, so it opens the file through the history store
// instead.
Expected<std::unique_ptr<db::DB>> openReadOnly(const std::string& file) {
  db::Options options;
  options.readOnly = true;
  options.timeoutMillis = kLockWaitMillis;
  return db::DB::open(file, options);
}

// The verdict is the output of this command, so even a failure to open goes to standard output,
// where stats and dump use standard error.
int check(const std::string& file) {
  auto db = openReadOnly(file);
  if (!db) {
    std::cout << file << ": cannot open: " << db.error().text << "\n";
    return 1;
  }
  auto tx = (*db)->begin(false);
  if (!tx) {
    std::cout << file << ": " << tx.error().text << "\n";
    return 1;
  }
  // The faults and the counts below come from the same transaction, so the "ok" line describes
  // exactly the state that was walked. The counts are gathered only when no fault was found.
  auto faults = (*tx)->check();
  for (const auto& f : faults) std::cout << file << ": " << f << "\n";
  if (!faults.empty()) {
    std::cout << file << ": " << faults.size() << " fault(s) found\n";
    return 1;
  }
  auto stats = (*tx)->stats();
  std::cout << file << ": ok (transaction " << stats.txid << ", " << stats.highWater << " pages, " << stats.keys
            << " keys)\n";
  return 0;
}

int stats(const std::string& file) {
  auto db = openReadOnly(file);
  if (!db) {
    std::cerr << file << ": cannot open: " << db.error().text << "\n";
    return 1;
  }
  auto tx = std::move(*(*db)->begin(false));
  auto s = tx->stats();
  std::cout << "file size:        " << s.fileSize << " bytes\n"
            << "page size:        " << s.pageSize << "\n"
            << "transaction id:   " << s.txid << "\n"
            << "pages in use:     " << s.highWater << " (high-water mark)\n"
            << "branch pages:     " << s.branchPages << "\n"
            << "leaf pages:       " << s.leafPages << "\n"
            << "overflow pages:   " << s.overflowPages << "\n"
            << "free pages:       " << s.freePages << "\n"
            << "free list pages:  " << s.freelistPages << "\n"
            << "buckets:          " << s.buckets << " (" << s.inlineBuckets << " inline)\n"
            << "keys:             " << s.keys << "\n"
            << "tree depth:       " << s.maxDepth << "\n";
  // Keys per top-level section and, for "users", per employee count.
  auto c = tx->root().cursor();
  // Lists top-level buckets only; plain keys are skipped and nested buckets get no line of their
  // own. If the keys of a section cannot be counted, the error text stands in place of the number
  // and the listing goes on.
  for (auto it = c.first(); it; it = c.next()) {
    if (!it->bucket) continue;
    std::string name(it->key);
    auto b = tx->bucket(name);
    if (!b || !*b) continue;
    auto n = (*b)->keyCount();
    std::cout << "section " << name << ": " << (n ? std::to_string(*n) : n.error().text) << " keys, sequence "
              << (*b)->sequence() << "\n";
  }
  // The loop ends in the same way at the last key and on a read failure; only the cursor's error
  // tells them apart.
  return c.error() ? 1 : 0;
}

// A negative limit means no limit, and 0 prints nothing.
int dump(const std::string& file, const std::string& section, long limit, bool reverse) {
  auto db = openReadOnly(file);
  if (!db) {
    std::cerr << file << ": cannot open: " << db.error().text << "\n";
    return 1;
  }
  Error err = (*db)->view([&](db::Tx& tx) -> Error {
    auto bucket = getBucket(tx, section);
    if (!bucket) return bucket.error();
    auto c = (*bucket)->cursor();
    long n = 0;
    // n counts printed values, so nested buckets passed over do not use up the limit. With values
    // 1, 2, 3 and a limit of 2, the output is 1, 2, or 3, 2 in reverse.
    for (auto it = reverse ? c.last() : c.first(); it && (limit < 0 || n < limit); it = reverse ? c.prev() : c.next()) {
      if (it->bucket) continue;
      // Written by length, so a NUL byte inside a value does not cut it short.
      std::cout.write(it->value.data(), std::streamsize(it->value.size()));
      std::cout << "\n";
      ++n;
    }
    // Hands a cursor failure to view(), so that a listing broken off by an error does not end with
    // status 0.
    return c.error();
  });
  if (err) {
    std::cerr << file << ": " << err.text << "\n";
    return 1;
  }
  return 0;
}

// Stores line by line: a bad line is reported with its number and the rest are still tried. The
// result is 1 if at least one line failed, even though the others were stored.
int load(const std::string& file, const std::string& section, int limit) {
  auto store = ConnectToDB(file);
  if (!store) {
    std::cerr << store.error().text << "\n";
    return 1;
  }
  // A prefix test: "users/user_201" takes call details, while "history", or "users" without the
  // slash, takes call detail records. It is decided once, so one run cannot mix the two kinds.
  const bool details = section.rfind("users/", 0) == 0;
  std::string line;
  long lineNo = 0, stored = 0, failed = 0;
  while (std::getline(std::cin, line)) {
    // Blank lines are counted before they are skipped, so the numbers in error messages match the
    // input. The \r in the test below lets empty lines of a CRLF file pass as blank.
    ++lineNo;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string error;
    Error err;
    if (details) {
      auto d = decodeRecord<UniversalCdrDetail>(line, &error);
      if (!d) {
        err = Error("not a call detail: " + error);
      } else {
        // Only details are given the limit; --limit has no effect on a history section.
        err = (*store)->PutDetail(section, Detail{std::move(*d)}, limit);
      }
    } else {
      auto r = decodeRecord<UniversalCdrEvent>(line, &error);
      if (!r) {
        err = Error("not a call detail record: " + error);
      } else {
        Record record{"", std::move(*r)};
        err = (*store)->Put(section, record);
      }
    }
    if (err) {
      ++failed;
      std::cerr << "line " << lineNo << ": " << err.text << "\n";
    } else {
      ++stored;
    }
  }
  std::cerr << stored << " stored, " << failed << " failed\n";
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  bool reverse = false;
  int limit = 50;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--reverse") {
      // Options are recognised at any position, so "--reverse dump FILE SECTION" works too. A
      // --limit with nothing after it falls through to the positional arguments, so "load FILE
      // SECTION --limit" has four of them and ends in the usage text.
      reverse = true;
    } else if (a == "--limit" && i + 1 < argc) {
      limit = std::atoi(argv[++i]);
    } else if (a == "-h" || a == "--help") {
      return usage();
    } else {
      args.push_back(a);
    }
  }
  if (args.size() < 2) return usage();
  const std::string& command = args[0];
  // Installed before a command is chosen, because the file is mapped by whichever one runs.
  reportTruncationAsDamage(args[1]);
  if (command == "check" && args.size() == 2) return check(args[1]);
  if (command == "stats" && args.size() == 2) return stats(args[1]);
  if (command == "dump" && (args.size() == 3 || args.size() == 4)) {
    // -1 stands for "no N given", which is why a negative N on the command line is refused below.
    // The test of *end rejects trailing characters, as in "10x".
    long n = -1;
    if (args.size() == 4) {
      char* end = nullptr;
      n = std::strtol(args[3].c_str(), &end, 10);
      if (*end || n < 0) return usage();
    }
    return dump(args[1], args[2], n, reverse);
  }
  if (command == "load" && args.size() == 3) return load(args[1], args[2], limit);
  return usage();
}
