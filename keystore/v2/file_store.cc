/*
 * Reads and replaces one file through plain POSIX calls. Save writes to a fresh temporary file in
 * the target's own directory, syncs it and renames it over the target, so that a reader opening
 * the path finds either the old content or the new; the steps must stay in this order. Once the
 * temporary file exists, a failure up to and including the rename removes it. Failed system calls
 * become errors that carry the operation, the path and the errno text.
 */
#include "keystore/v2/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/file.h"
#include "utils/rand.h"

namespace keystore::v2 {

namespace {

utils::ERROR Errno(std::string_view what, const std::string& path) {
  return utils::ERROR{utils::ERROR_CODE_system_error_self,
                      std::string(what) + " " + path + ": " + std::strerror(errno)};
}

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::pair<std::string, utils::ERROR> FileStore::Load() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {{}, {}};
    return {{}, Errno("open", path_)};
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close, which may overwrite errno.
      auto err = Errno("read", path_);
      ::close(fd);
      return {{}, err};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(out), {}};
}

utils::ERROR FileStore::Save(std::string_view bytes) {
  const std::string dir = DirOf(path_);
  if (auto err = utils::CheckCreateDir(dir, 0700); !err.ok()) return utils::NewErrorSysSelf(err);
  auto suffix = utils::Rand16Byte();
  if (!suffix) return utils::NewErrorSysSelf(suffix.error());
  std::string tmp = path_ + ".tmp";
  for (unsigned char c : suffix->substr(0, 4)) tmp += "0123456789abcdef"[c & 15];
  // O_EXCL turns a name that is already taken into an error instead of writing into another save's
  // file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("create", tmp);
  // The data must be on disk before the rename; otherwise a crash could leave the target's name on
  // incomplete content.
  if (!WriteAll(fd, bytes) || ::fsync(fd) != 0) {
    auto err = Errno("write", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::close(fd) != 0) {
    auto err = Errno("close", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    auto err = Errno("rename", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  // The target already holds the new bytes here, so an error from this point on does not mean that
  // the old content is still in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Errno("open", dir);
  int rc = ::fsync(dfd);
  auto err = rc != 0 ? Errno("sync", dir) : utils::ERROR{};
  ::close(dfd);
  return err;
}

}  // namespace keystore::v2
