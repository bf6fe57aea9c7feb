/*
 * Keeps a process-wide table of open storage directories so that one directory has at most one
 * holder. Taking a claim adds an entry, announcing release flips its flag, and destroying the
 * claim erases it and wakes waiters. All of this happens under one mutex.
 */
#include "wuzoim/filestore/dirclaim.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include "wuzoim/filestore/util.h"

namespace wuzoim::filestore {

namespace {

struct Claims {
  std::mutex mu;
  std::condition_variable cv;
  // False means held, true means being released; a free directory has no entry.
  std::map<std::pair<dev_t, ino_t>, bool> releasing;  // the directories open, by identity
};

Claims& claims() {
  static Claims* c = new Claims();  // never destroyed: stores may go while the process ends
  return *c;
}

}  // namespace

platform::error::Result<std::unique_ptr<DirClaim>> DirClaim::Take(const std::string& dir) {
  struct stat st;
  // Device and inode identify the directory, so different paths to it collide; it must already
  // exist.
  if (::stat(dir.c_str(), &st) != 0) return platform::error::Fail(ErrnoError("stat", dir, errno));
  const Key key{st.st_dev, st.st_ino};
  Claims& c = claims();
  std::unique_lock lk(c.mu);
  // Looks the key up again after each wait, since the entry may be gone or retaken by another
  // waiter.
  for (auto it = c.releasing.find(key); it != c.releasing.end(); it = c.releasing.find(key)) {
    if (!it->second) {
      return platform::error::Fail(
          fmt::format("storage directory {} is in use by another open store of this process", dir));
    }
    c.cv.wait(lk);
  }
  c.releasing[key] = false;
  return std::unique_ptr<DirClaim>(new DirClaim(key));
}

void DirClaim::Releasing() {
  Claims& c = claims();
  std::lock_guard lk(c.mu);
  c.releasing[key_] = true;
}

DirClaim::~DirClaim() {
  Claims& c = claims();
  std::lock_guard lk(c.mu);
  c.releasing.erase(key_);
  // Waiters for all directories share one condition variable, so waking just one could pick the
  // wrong one.
  c.cv.notify_all();
}

}  // namespace wuzoim::filestore
