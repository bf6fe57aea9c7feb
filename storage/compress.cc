/*
 * Hands gzip work in both directions to the platform's compression functions, and defines the
 * table that maps a code to its compressor.
 */
#include "storage/compress.h"

#include "platform/compress/gzip.h"

namespace storage {

std::map<uint8_t, std::shared_ptr<const Compresser>> Compressers;

platform::error::Result<std::string> GzipCompresser::Compress(std::string_view data) const {
  return platform::compress::GzipCompress(data, 6);
}

platform::error::Result<std::string> GzipCompresser::Uncompress(std::string_view data) const {
  return platform::compress::GzipUncompress(data);
}

}  // namespace storage
