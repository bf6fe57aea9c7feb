#pragma once

// The buffer that every secret of the key store lives in: seeds, mnemonics, private keys and the
// keys that encrypt them. Its bytes are cleared (OPENSSL_cleanse) before its memory goes back,
// whether it is destroyed, assigned over, grown into a larger block or shortened; a move hands
// the same memory on and leaves nothing behind; a copy is made only on request. A secret becomes
// a plain string only where a host asks for one.

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace keystore::secret {

// Clears a value that a library hands out by value: keys in fixed arrays and the like.
template <class T>
requires std::is_trivially_copyable_v<T>
void Wipe(T& v) { OPENSSL_cleanse(&v, sizeof v); }

// Clears every byte the string holds, its spare room included, and empties it.
inline void Wipe(std::string& s) {
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

inline void Wipe(std::vector<uint8_t>& v) {
  v.resize(v.capacity());
  OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

// The allocator is a parameter only so that tests can watch the blocks that go back.
template <class Alloc = std::allocator<char>>
class BasicSecret {
  using Traits = std::allocator_traits<Alloc>;

 public:
  BasicSecret() = default;
  explicit BasicSecret(std::string_view bytes, const Alloc& alloc = Alloc()) : alloc_(alloc) {
    append(bytes);
  }
  explicit BasicSecret(std::span<const uint8_t> bytes, const Alloc& alloc = Alloc())
      : BasicSecret(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    alloc) {}
  BasicSecret(BasicSecret&& o) noexcept
      : alloc_(o.alloc_),
        p_(std::exchange(o.p_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  BasicSecret& operator=(BasicSecret&& o) noexcept {
    if (this != &o) {
      release();
      alloc_ = o.alloc_;
      p_ = std::exchange(o.p_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  BasicSecret(const BasicSecret&) = delete;
  BasicSecret& operator=(const BasicSecret&) = delete;
  ~BasicSecret() { release(); }

  // The bytes of a buffer that a library handed back, which is cleared on the way.
  static BasicSecret Take(std::string&& s) {
    BasicSecret out{std::string_view(s)};
    Wipe(s);
    return out;
  }
  static BasicSecret Take(std::vector<uint8_t>&& v) {
    BasicSecret out{std::span<const uint8_t>(v)};
    Wipe(v);
    return out;
  }

  // The bytes of a value held by value elsewhere, such as a derived key node; As gives it back.
  template <class T>
  requires std::is_trivially_copyable_v<T>
  static BasicSecret Of(const T& v) {
    return BasicSecret(std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
  }
  template <class T>
  requires std::is_trivially_copyable_v<T> T As()
  const {
    T v{};
    if (size_ == sizeof v) std::memcpy(&v, p_, sizeof v);
    return v;
  }

  BasicSecret Clone() const { return BasicSecret(view(), alloc_); }

  const char* data() const { return p_; }
  char* data() { return p_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {p_, size_}; }
  std::span<const uint8_t> bytes() const { return {reinterpret_cast<const uint8_t*>(p_), size_}; }

  void reserve(size_t n) {
    if (n <= cap_) return;
    char* p = Traits::allocate(alloc_, n);
    if (size_ > 0) std::memcpy(p, p_, size_);
    release();
    p_ = p;
    cap_ = n;
  }
  void append(std::string_view s) {
    if (s.empty()) return;
    const size_t size = size_;
    if (size + s.size() > cap_) reserve(std::max(size + s.size(), 2 * cap_));
    std::memcpy(p_ + size, s.data(), s.size());
    size_ = size + s.size();
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Keeps the first n bytes and clears the rest.
  void truncate(size_t n) {
    if (n >= size_) return;
    OPENSSL_cleanse(p_ + n, size_ - n);
    size_ = n;
  }

  // A plain copy, for a host that asked for the value.
  std::string Str() const { return std::string(view()); }

  // In constant time for equal lengths.
  friend bool operator==(const BasicSecret& a, std::string_view b) {
    return a.size_ == b.size() && (a.size_ == 0 || CRYPTO_memcmp(a.p_, b.data(), b.size()) == 0);
  }
  friend bool operator==(const BasicSecret& a, const BasicSecret& b) { return a == b.view(); }

 private:
  // release() keeps size_ as it is; every caller sets it again.
  void release() {
    if (p_ == nullptr) return;
    OPENSSL_cleanse(p_, cap_);
    Traits::deallocate(alloc_, p_, cap_);
    p_ = nullptr;
    cap_ = 0;
  }

  [[no_unique_address]] Alloc alloc_{};
  char* p_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

using Secret = BasicSecret<>;

// Clears the values it watches when the scope ends, on every path out of it.
template <class... T>
class ScopedWipe {
 public:
  explicit ScopedWipe(T&... v) : v_(v...) {}
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;
  ~ScopedWipe() {
    std::apply([](auto&... v) { (Wipe(v), ...); }, v_);
  }

 private:
  std::tuple<T&...> v_;
};

}  // namespace keystore::secret
