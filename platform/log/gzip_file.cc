/*
 * Streams a file through zlib in 64 KiB pieces, holding the first error until both files are
 * closed and the temporary one can be removed.
 */
#include "platform/log/gzip_file.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace platform::log {

error::Error GzipFile(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return error::Error::New("open " + path + ": " + std::strerror(errno));
  std::string tmp = path + ".gz.tmp";
  gzFile out = gzopen(tmp.c_str(), "wb6");
  if (out == nullptr) {
    std::fclose(in);
    return error::Error::New("create " + tmp + ": " + std::strerror(errno));
  }
  std::vector<char> buf(1 << 16);
  error::Error err;
  while (true) {
    size_t n = std::fread(buf.data(), 1, buf.size(), in);
    if (n > 0 && gzwrite(out, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      err = error::Error::New("compress " + path + ": write failed");
      break;
    }
    // A short read means end of file or a read error, and ferror tells which. An empty input ends
    // here at once and still gives an archive.
    if (n < buf.size()) {
      if (std::ferror(in)) err = error::Error::New("read " + path + ": " + std::strerror(errno));
      break;
    }
  }
  std::fclose(in);
  // Closing writes out what zlib still buffers, so it can fail after every gzwrite succeeded. An
  // earlier error is kept.
  if (gzclose(out) != Z_OK && err.ok()) err = error::Error::New("compress " + path + ": close");
  if (err.ok() && std::rename(tmp.c_str(), (path + ".gz").c_str()) != 0) {
    err = error::Error::New("rename " + tmp + ": " + std::strerror(errno));
  }
  if (!err.ok()) {
    std::remove(tmp.c_str());
    return err;
  }
  std::remove(path.c_str());
  return {};
}

}  // namespace platform::log
