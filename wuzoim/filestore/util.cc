/*
 * Holds the store's shared helpers: a process-wide limit on blocking disk calls, errors built from
 * errno, whole-file writes and synced renames, names for files and trees taken out of use, clock
 * readings, and block sizes. The writes, directory syncs and renames take a disk token themselves,
 * so a caller that already holds one uses up a second. Errors for a missing file or a refused
 * permission carry one of two shared causes, by which IsNotExist and IsPermission recognise them
 * later.
 */
#include "wuzoim/filestore/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace wuzoim::filestore {

using platform::error::Error;
__extension__ typedef unsigned __int128 u128;

void DiskTokens::Acquire() {
  std::unique_lock lk(mu_);
  // The condition is checked again after every wakeup, since another thread may have taken the
  // freed token first.
  cv_.wait(lk, [this] { return free_ > 0; });
  free_--;
}

void DiskTokens::Release() {
  {
    std::lock_guard lk(mu_);
    free_++;
  }
  cv_.notify_one();
}

// The result is never below 4: 2 processors give 4, 12 give 12, 24 give 16 and 48 give 24.
int DiskTokensFor(int procs) {
  if (procs <= 32) return std::min(16, std::max(4, procs));
  return std::max(16, procs / 2);
}

namespace {
int processorsAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}
}  // namespace

DiskTokens& dios() {
  // Allocated once and never destroyed, so code still running while the process exits can take and
  // return tokens.
  static DiskTokens* tokens = new DiskTokens(DiskTokensFor(processorsAvailable()));
  return *tokens;
}

namespace {
const Error kNotExist = Error::New("file does not exist");
const Error kPermission = Error::New("permission denied");
}  // namespace

Error ErrnoError(const std::string& op, const std::string& path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return Error::WithCause(std::move(text), kNotExist);
  if (err == EACCES || err == EPERM) return Error::WithCause(std::move(text), kPermission);
  return Error::New(std::move(text));
}

bool IsNotExist(const Error& err) { return platform::error::Is(err, kNotExist) && !err.ok(); }

bool IsPermission(const Error& err) { return platform::error::Is(err, kPermission) && !err.ok(); }

namespace {

// A failure part way leaves the file truncated or partly written. mode counts only when the call
// creates the file, and the umask still applies to it.
Error writeWhole(const std::string& name, std::span<const uint8_t> data, mode_t mode, int extra) {
  DiosToken tok;
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra, mode);
  if (fd < 0) return ErrnoError("open", name, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return ErrnoError("write", name, e);
    }
    // write may accept fewer bytes than asked for, so the loop goes on from the new offset.
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return ErrnoError("close", name, errno);
  return Error();
}

}  // namespace

Error writeFileWithSync(const std::string& name, std::span<const uint8_t> data, mode_t mode) {
  return writeWhole(name, data, mode, O_SYNC);
}

Error writeFileWithOptionalSync(bool syncAlways, const std::string& name,
                                std::span<const uint8_t> data, mode_t mode) {
  if (syncAlways) return writeFileWithSync(name, data, mode);
  return writeWhole(name, data, mode, 0);
}

Error syncDir(const std::string& dir) {
  DiosToken tok;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", dir, errno);
  Error err;
  if (::fsync(fd) != 0) err = ErrnoError("sync", dir, errno);
  ::close(fd);
  return err;
}

Error renameSynced(const std::string& from, const std::string& to) {
  {
    // This token goes back before syncDir takes its own: if every holder waited for a second
    // token, none would ever be returned.
    DiosToken tok;
    if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename", from, errno);
  }
  size_t slash = to.rfind('/');
  // An error from here means the rename has happened but may not survive a crash. A target a/b
  // syncs a, and a name without a slash syncs the current directory.
  return syncDir(slash == std::string::npos ? "." : to.substr(0, slash));
}

std::string freeBadName(const std::string& path) {
  std::string name = path + ".bad";
  struct stat st;
  // lstat counts a dangling symbolic link as taken, where stat would report it missing.
  for (int k = 1; ::lstat(name.c_str(), &st) == 0; ++k) name = path + ".bad." + std::to_string(k);
  return name;
}

Error setAside(const std::string& path) { return renameSynced(path, freeBadName(path)); }

std::string purgedTreeName(const std::string& storeDir, uint64_t lastSeq, int64_t lastTs) {
  const std::string base = fmt::format("{}/__msgs__.{}.{}.", storeDir, lastSeq, lastTs);
  std::string name;
  struct stat st;
  // name starts empty, so suffix 0 is tried first: sequence 42 and time 1000 give
  // __msgs__.42.1000.0, then __msgs__.42.1000.1 if that exists.
  for (uint64_t n = 0; name.empty() || ::lstat(name.c_str(), &st) == 0; n++) {
    name = base + std::to_string(n);
  }
  return name;
}

namespace {
// The names of what purges left in storeDir ("__msgs__" and "__msgs__.*").
std::vector<std::string> purgedTrees(const std::string& storeDir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(storeDir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    // Index 8 is within the name once its first eight characters match; testing it keeps out names
    // such as __msgs__x.
    if (std::strncmp(e->d_name, "__msgs__", 8) == 0 &&
        (e->d_name[8] == '\0' || e->d_name[8] == '.')) {
      out.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  return out;
}
}  // namespace

std::pair<uint64_t, int64_t> purgedTreesLast(const std::string& storeDir) {
  std::pair<uint64_t, int64_t> out{0, 0};
  for (const auto& n : purgedTrees(storeDir)) {
    uint64_t seq = 0;
    int64_t ts = 0;
    // A bare __msgs__ yields no numbers and is skipped. Of two trees with the same sequence, the
    // one read first keeps its time.
    if (std::sscanf(n.c_str(), "__msgs__.%" SCNu64 ".%" SCNd64 ".", &seq, &ts) == 2 &&
        seq > out.first) {
      out = {seq, ts};
    }
  }
  return out;
}

void removePurgedTrees(const std::string& storeDir) {
  std::error_code ec;
  // The names were collected before the first removal, so the directory is not changed while it is
  // being read.
  for (const auto& n : purgedTrees(storeDir)) std::filesystem::remove_all(storeDir + "/" + n, ec);
}

int64_t timestampNormalized(Time t) {
  if (t == Time{}) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t nowNanosCoarse() {
  timespec ts;
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return nowNanos();
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::string friendlyBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  // Hundredths are truncated in integer arithmetic: rounding could show "1024.00 KB".
  static constexpr char kUnits[] = "KMGTPE";
  uint64_t v = static_cast<uint64_t>(n);
  int e = 0;
  uint64_t div = 1;
  // For 1536, div becomes 1024 and e 1, leaving whole 1 and 512 * 100 / 1024 = 50 hundredths: 1.50
  // KB.
  while (e < 6 && v / div >= 1024) {
    div *= 1024;
    e++;
  }
  uint64_t whole = v / div;
  // In the largest unit the remainder times 100 can exceed 64 bits, hence the wider type.
  uint64_t hundredths = static_cast<uint64_t>((static_cast<u128>(v % div) * 100) / div);
  return fmt::format("{}.{:02d} {}B", whole, hundredths, kUnits[e - 1]);
}

uint64_t dynBlkSize(int retention, int64_t maxBytes, bool encrypted) {
  if (maxBytes > 0) {
    // A quarter of the limit, rounded up to a multiple of 100, only selects one of three sizes. A
    // limit of 127999 gives 32000 and so minBlockSize; 128000 gives 32001, rounded to 32100, and
    // so the medium size.
    uint64_t b = static_cast<uint64_t>(maxBytes) / 4 + 1;
    if (b % 100 != 0) b += 100 - b % 100;
    uint64_t size;
    if (b <= minBlockSize) {
      size = minBlockSize;
    } else if (b >= maxBlockSize) {
      size = maxBlockSize;
    } else {
      size = defaultMediumBlockSize;
    }
    // The cap comes last, so it also lowers the medium size, from 4194304 to 2097152.
    if (encrypted && size > maximumEncryptedBlockSize) size = maximumEncryptedBlockSize;
    return size;
  }
  if (encrypted) return maximumEncryptedBlockSize;
  if (retention == 0) return defaultLargeBlockSize;
  return defaultMediumBlockSize;
}

}  // namespace wuzoim::filestore
