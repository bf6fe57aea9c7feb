#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/error/error.h"

namespace wuzoim::filestore {

// One open store per directory in the process. Two stores on one directory would each take the
// other's files for their own, so a second opening of a directory that is open fails; one that
// comes while the holder is being released waits for the release to end. Like the disk tokens,
// this is a property of the process's files, so the table of claims is process-wide.
class DirClaim {
 public:
  static platform::error::Result<std::unique_ptr<DirClaim>> Take(const std::string& dir);
  // The holder is being released: openings of the directory wait from now on.
  void Releasing();
  ~DirClaim();
  DirClaim(const DirClaim&) = delete;
  DirClaim& operator=(const DirClaim&) = delete;

 private:
  using Key = std::pair<dev_t, ino_t>;
  explicit DirClaim(Key k) : key_(k) {}
  Key key_;
};

}  // namespace wuzoim::filestore
