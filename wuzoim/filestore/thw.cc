/*
 * Keeps expiry times by sequence in a wheel of one-second slots and can write them to bytes and
 * read them back. Adding picks the slot from the expiry and lowers two cached minimums, the slot's
 * and the wheel's. Expiring uses these minimums to skip work, takes due entries out and then calls
 * back. The methods ending in Locked expect the caller to hold mu_.
 */
#include "wuzoim/filestore/thw.h"

#include "wuzoim/filestore/varint.h"

namespace wuzoim::filestore {

using platform::error::Error;
using platform::error::Fail;

namespace {
const Error errShortBuffer = Error::New("short buffer");
const Error errUnexpectedEOF = Error::New("unexpected EOF");
const Error errThwVersion = Error::New("thw: encoded version not known");
}  // namespace

std::unique_ptr<HashWheel> NewHashWheel() { return std::make_unique<HashWheel>(); }

void HashWheel::addLocked(uint64_t seq, int64_t expires) {
  auto& s = wheel_[getPosition(expires)];
  if (!s) s = std::make_unique<slot>();
  // A sequence already in this slot has its expiry replaced and is not counted again.
  auto [it, inserted] = s->entries.insert_or_assign(seq, expires);
  (void)it;
  if (inserted) count_++;
  if (expires < s->lowest) {
    s->lowest = expires;
    // lowest_ is never above a slot's own lowest, so it needs a look only when that one drops.
    if (expires < lowest_) lowest_ = expires;
  }
}

Error HashWheel::Add(uint64_t seq, int64_t expires) {
  std::lock_guard lk(mu_);
  addLocked(seq, expires);
  return Error();
}

void HashWheel::updateLowestExpiresLocked() {
  lowest_ = kNone;
  for (auto& s : wheel_) {
    if (s && s->lowest < lowest_) lowest_ = s->lowest;
  }
}

void HashWheel::ExpireTasks(int64_t now,
                            const std::function<void(uint64_t seq, int64_t expires)>& fn) {
  std::vector<std::pair<uint64_t, int64_t>> due;
  {
    std::lock_guard lk(mu_);
    // An empty wheel has kNone as its lowest, so it normally leaves here too.
    if (now < lowest_) return;
    const uint64_t exitPos = static_cast<uint64_t>((now + tickDuration) / tickDuration) & wheelMask;
    const uint64_t startPos = static_cast<uint64_t>(lowest_ / tickDuration);
    for (uint64_t off = 0;; off++) {
      uint64_t p = (startPos + off) & wheelMask;
      if (p == exitPos) break;
      auto& s = wheel_[p];
      if (!s || s->lowest > now) continue;
      int64_t kept = kNone;
      for (auto it = s->entries.begin(); it != s->entries.end();) {
        // Times a whole turn apart share a slot: 5 s and 4101 s both give position 5, as 4101 &
        // 4095 is 5. Each entry's own time therefore decides.
        if (it->second <= now) {
          due.emplace_back(it->first, it->second);
          it = s->entries.erase(it);
          count_--;
        } else {
          kept = std::min(kept, it->second);
          ++it;
        }
      }
      if (s->entries.empty()) {
        s.reset();
      } else {
        s->lowest = kept;
      }
    }
    // Removing entries can raise the minimum, which takes a pass over all slots, so it is done
    // once after the loop.
    if (!due.empty()) updateLowestExpiresLocked();
  }
  for (auto [seq, exp] : due) fn(seq, exp);
}

int64_t HashWheel::GetNextExpiration(int64_t before) {
  std::lock_guard lk(mu_);
  // An expiry equal to before does not count. kNone means that there is nothing earlier.
  return lowest_ < before ? lowest_ : kNone;
}

int64_t HashWheel::Lowest() {
  std::lock_guard lk(mu_);
  return lowest_;
}

uint64_t HashWheel::Count() {
  std::lock_guard lk(mu_);
  return count_;
}

std::string HashWheel::Encode(uint64_t highSeq) {
  std::lock_guard lk(mu_);
  std::string b;
  // Two varints of at most ten bytes each make 20 bytes per entry.
  b.reserve(20 * count_ + headerLen);
  b.push_back(1);
  // Least significant byte first: a count of 258 is written as 2, 1 and six zeros.
  for (int i = 0; i < 8; i++) b.push_back(static_cast<char>(count_ >> (8 * i)));
  for (int i = 0; i < 8; i++) b.push_back(static_cast<char>(highSeq >> (8 * i)));
  for (auto& s : wheel_) {
    if (!s) continue;
    for (auto [seq, exp] : s->entries) {
      AppendVarint(b, exp);
      AppendUvarint(b, seq);
    }
  }
  return b;
}

platform::error::Result<uint64_t> HashWheel::Decode(std::span<const uint8_t> b) {
  // The header is checked before anything is cleared, so a short or unknown one leaves the entries
  // as they were.
  if (b.size() < headerLen) return Fail(errShortBuffer);
  if (b[0] != 1) return Fail(errThwVersion);
  std::lock_guard lk(mu_);
  for (auto& s : wheel_) s.reset();
  lowest_ = kNone;
  count_ = 0;
  uint64_t n = 0, high = 0;
  for (int i = 0; i < 8; i++) {
    n |= uint64_t{b[1 + i]} << (8 * i);
    high |= uint64_t{b[9 + i]} << (8 * i);
  }
  size_t pos = headerLen;
  for (uint64_t k = 0; k < n; k++) {
    auto e = Varint(b.subspan(pos));
    // A count larger than the data holds ends here, once the bytes run out.
    if (e.n <= 0) return Fail(errUnexpectedEOF);
    pos += static_cast<size_t>(e.n);
    auto s = Uvarint(b.subspan(pos));
    if (s.n <= 0) return Fail(errUnexpectedEOF);
    pos += static_cast<size_t>(s.n);
    // Going through addLocked rebuilds count_ and both minimums; n serves just as the loop bound.
    addLocked(s.value, e.value);
  }
  return high;
}

}  // namespace wuzoim::filestore
