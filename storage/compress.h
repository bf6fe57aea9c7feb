#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace storage {

// A compressor of stored chunks, named by the one-byte code stored beside them.
class Compresser {
 public:
  virtual ~Compresser() = default;
  virtual uint8_t Code() const = 0;
  virtual platform::error::Result<std::string> Compress(std::string_view data) const = 0;
  virtual platform::error::Result<std::string> Uncompress(std::string_view data) const = 0;
};

// Code 0: the data as it is.
class DoNothingCompressr : public Compresser {
 public:
  uint8_t Code() const override { return 0; }
  platform::error::Result<std::string> Compress(std::string_view data) const override {
    return std::string(data);
  }
  platform::error::Result<std::string> Uncompress(std::string_view data) const override {
    return std::string(data);
  }
};

// Code 1: one gzip member at the default level; reading takes streams of several members.
class GzipCompresser : public Compresser {
 public:
  uint8_t Code() const override { return 1; }
  platform::error::Result<std::string> Compress(std::string_view data) const override;
  platform::error::Result<std::string> Uncompress(std::string_view data) const override;
};

// The gzip code.
inline constexpr uint8_t IsCompress = 1;

// The compressors by code, filled at start-up with codes 0 and 1.
extern std::map<uint8_t, std::shared_ptr<const Compresser>> Compressers;

}  // namespace storage
