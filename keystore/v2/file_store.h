#pragma once

// A Store over one file, for hosts and tests. The file is the owner's alone (0600, in
// directories made 0700), and a save replaces it whole or not at all.

#include <string>

#include "keystore/v2/store.h"

namespace keystore::v2 {

class FileStore final : public Store {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}

  // Zero bytes and success while no file is there.
  std::pair<std::string, utils::ERROR> Load() override;
  // A temporary file beside the target, synced, renamed over it, and the directory synced.
  utils::ERROR Save(std::string_view bytes) override;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace keystore::v2
