#pragma once

#include <bson/bson.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"

namespace platform::mongo {

// An owned BSON document (bson_t carries an alignment attribute, so no smart pointer of it).
class Bson {
 public:
  Bson() = default;
  explicit Bson(bson_t* b) : b_(b) {}
  ~Bson() {
    if (b_ != nullptr) bson_destroy(b_);
  }
  Bson(Bson&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Bson& operator=(Bson&& o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;

  bson_t* get() const { return b_; }

 private:
  bson_t* b_ = nullptr;
};

inline Bson NewBson() { return Bson(bson_new()); }

// A 12-byte object id.
struct ObjectId {
  std::array<uint8_t, 12> bytes{};

  // A fresh id from the driver's generator (time, process, counter).
  static ObjectId New();
  // Accepts exactly 24 hexadecimal characters.
  static platform::error::Result<ObjectId> FromHex(std::string_view hex);
  std::string Hex() const;

  bson_oid_t ToOid() const;
  static ObjectId FromOid(const bson_oid_t& oid);

  friend bool operator==(const ObjectId&, const ObjectId&) = default;
};

}  // namespace platform::mongo
