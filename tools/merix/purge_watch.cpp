/*
 * Runs a purge on the calling thread while a second thread shows how far it has come. The purge
 * gives only a result at its end, so the watcher looks about every 100 ms for this process's
 * temporaries beside the two files and compares their lengths with those expected of the finished
 * files. A bar for the records gives way to one for the index file. Separately, a failed purge can
 * be explained by testing files and directories for write access.
 */
#include "purge_watch.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#define MERIX_WRITABLE(path) _access(path, 2)
#define MERIX_PID() _getpid()
#else
#include <unistd.h>
#define MERIX_WRITABLE(path) access(path, W_OK)
#define MERIX_PID() getpid()
#endif

#include "format.h"
#include "progress.h"

namespace merix::tool {

namespace fs = std::filesystem;

namespace {

// The length of the temporary this process writes beside `target` (named
// after it, with this process's id), or -1 when there is none.
int64_t TemporaryBeside(const std::string &target) {
  const fs::path path(target);
  const std::string stem = path.filename().string() + ".";
  // The dashes keep process 42 from matching a name with -4242-, as the dot in stem keeps
  // people.db from matching people.db2.
  const std::string pid = "-" + std::to_string(MERIX_PID()) + "-";
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  // With error codes here, an unreadable directory yields -1; an exception leaving the watcher
  // thread would end the program.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, stem.size(), stem) != 0 || name.find(pid) == std::string::npos) continue;
    std::error_code sec;
    const auto n = fs::file_size(it->path(), sec);
    if (!sec) return static_cast<int64_t>(n);
  }
  return -1;
}

}  // namespace

int WatchPurge(const std::string &db, const std::string &idx, int64_t liveRecords,
               int32_t recordBytes, bool quiet, const std::function<int()> &purge) {
  auto records = std::make_unique<Progress>("purging " + db + ": the records", quiet);
  if (!records->Shown()) return purge();
  const double dbWhole = static_cast<double>(format::kDBHeaderBytes) +
                         static_cast<double>(liveRecords) * (recordBytes + format::kMarkBytes);
  const double idxWhole =
      static_cast<double>(format::kIndexHeaderBytes) +
      static_cast<double>(liveRecords) * format::kIndexCount * format::kNodeBytes;
  std::atomic<bool> done{false};
  std::thread watch([&] {
    // Owned by the thread, so its bar is cleared before join returns.
    std::unique_ptr<Progress> nodes;
    while (!done.load()) {
      const int64_t d = TemporaryBeside(db);
      const int64_t x = idx.empty() ? -1 : TemporaryBeside(idx);
      // The index phase begins once the records' temporary is complete or gone; nodes then stays
      // set, so the first bar is not updated again.
      if (x > 0 && (d < 0 || static_cast<double>(d) >= dbWhole)) {
        if (nodes == nullptr) {
          records->Clear();
          nodes = std::make_unique<Progress>("purging " + db + ": the index file", quiet);
        }
        nodes->Update(static_cast<double>(x) / idxWhole);
      } else if (nodes == nullptr && d >= 0) {
        records->Update(static_cast<double>(d) / dbWhole);
      } else if (nodes == nullptr) {
        records->Tick();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const int result = purge();
  // Must come before join: the loop ends only on this flag, which it may see after a sleep of
  // about 100 ms.
  done = true;
  watch.join();
  return result;
}

std::string WhyNotWritable(const std::string &db, const std::string &idx) {
  for (const std::string &f : {db, idx}) {
    if (f.empty()) continue;
    if (MERIX_WRITABLE(f.c_str()) != 0) return f + ": " + std::strerror(errno);
    fs::path dir = fs::path(f).parent_path();
    if (dir.empty()) dir = ".";
    if (MERIX_WRITABLE(dir.string().c_str()) != 0)
      return dir.string() + ": " + std::strerror(errno) +
             " (the new files are written in the directory beside the old ones)";
  }
  return "";
}

}  // namespace merix::tool
