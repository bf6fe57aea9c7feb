#include "utils/file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace utils {

namespace {

platform::error::Error SysError(std::string_view op, const std::string& path, int err) {
  return platform::error::Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

platform::error::Result<bool> PathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return platform::error::Fail(SysError("stat", path, errno));
}

platform::error::Error Mkdir(const std::string& path, mode_t mode) {
  if (path.empty()) return SysError("mkdir", path, ENOENT);
  // Each prefix ending before a slash is a parent, created in turn from the top.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string part = path.substr(0, pos);
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), mode) != 0) {
      const int err = errno;
      if (err != EEXIST) return SysError("mkdir", part, err);
      if (!IsDir(part)) return SysError("mkdir", part, ENOTDIR);
    }
    if (pos == std::string::npos) break;
  }
  return {};
}

platform::error::Error CheckCreateDir(const std::string& path, mode_t mode) {
  auto exists = PathExists(path);
  if (!exists) return exists.error();
  if (*exists) {
    // A file in the directory's place would only fail later, where it is harder to explain.
    if (!IsDir(path)) return SysError("check dir", path, ENOTDIR);
    return {};
  }
  return Mkdir(path, mode);
}

}  // namespace utils
