/*
 * Keeps process-wide state behind accessors: lock-guarded maps, the package state built on first
 * use, and two decoded keys under one shared mutex. Map and key lookups return copies made while
 * the lock is held.
 */
#include "wuzoim/bean/state.h"

#include <sodium.h>

namespace wuzoim::bean {
namespace {

struct Keys {
  std::shared_mutex mu;
  std::string pub, pri;
};

Keys& CommonKeys() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static auto* k = new Keys();
  return *k;
}

std::string DecodeUnpadded(std::string_view text) {
  // 43 characters give 43 * 3 / 4 + 1 = 33 bytes of room for 32 decoded ones; the resize below
  // drops the rest.
  std::string out(text.size() * 3 / 4 + 1, '\0');
  size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
    return {};
  }
  out.resize(n);
  return out;
}

void Set(std::string Keys::*key, std::string_view base64) {
  // Decoded before locking, so readers wait only for the move.
  std::string v = DecodeUnpadded(base64);
  Keys& k = CommonKeys();
  std::unique_lock lock(k.mu);
  k.*key = std::move(v);
}

std::string Get(std::string Keys::*key) {
  Keys& k = CommonKeys();
  std::shared_lock lock(k.mu);
  return k.*key;
}

}  // namespace

std::optional<std::any> ConcurrentMap::Load(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void ConcurrentMap::Store(std::string key, std::any value) {
  std::unique_lock lock(mu_);
  m_.insert_or_assign(std::move(key), std::move(value));
}

void ConcurrentMap::Delete(const std::string& key) {
  std::unique_lock lock(mu_);
  m_.erase(key);
}

State& Package() {
  static auto* s = new State();
  return *s;
}

void SetCommonPubK(std::string_view base64) { Set(&Keys::pub, base64); }
void SetCommonPriK(std::string_view base64) { Set(&Keys::pri, base64); }
std::string CommonPubK() { return Get(&Keys::pub); }
std::string CommonPriK() { return Get(&Keys::pri); }

}  // namespace wuzoim::bean
