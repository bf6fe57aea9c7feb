// Frames written straight to a plain socket, past the library, for a writer on the connection's
// loop that must not wait for the loop to come round.

#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "platform/ws/state.h"

namespace platform::ws::detail {

size_t FrameHead(uint64_t n, const uint8_t* key, uint8_t* out) {
  constexpr uint8_t kFinalBinary = 0x80 | 0x2;
  const uint8_t masked = key ? 0x80 : 0;
  size_t at = 0;
  out[at++] = kFinalBinary;
  if (n < 126) {
    out[at++] = masked | static_cast<uint8_t>(n);
  } else if (n <= 0xffff) {
    out[at++] = masked | 126;
    for (int shift = 8; shift >= 0; shift -= 8) out[at++] = static_cast<uint8_t>(n >> shift);
  } else {
    out[at++] = masked | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[at++] = static_cast<uint8_t>(n >> shift);
  }
  if (key) {
    for (int i = 0; i < 4; i++) out[at++] = key[i];
  }
  return at;
}

void MaskKey(uint8_t key[4]) {
  // A key the sender of the payload cannot foresee; should the generator fail, one that still
  // differs from frame to frame.
  if (RAND_bytes(key, 4) == 1) return;
  const uint64_t t = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
                     reinterpret_cast<uintptr_t>(key);
  for (int i = 0; i < 4; i++) key[i] = static_cast<uint8_t>(t >> (8 * i));
}

std::expected<size_t, error_code> SendNow(int fd, std::string_view head, std::string_view body) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(error_code(errno, asio::error::get_system_category()));
  }
}

}  // namespace platform::ws::detail
