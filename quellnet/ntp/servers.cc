/*
 * Holds the built-in list of time servers that a Settings starts with. Order matters, because the
 * clock hands hosts out from the front and its periodic measurement stops at the first one that
 * answers. The environment test expects exactly 57 entries, so a change in the number of hosts has
 * to be made there too.
 */
#include <string>
#include <vector>

#include "quellnet/ntp/ntp.h"

namespace quellnet::ntp {

const std::vector<std::string>& DefaultServers() {
  // Built on the first call, so it is ready even when another file's static initializer asks for
  // it. Callers share this one list by const reference; Settings copies it, which is why clearing
  // a Settings' servers leaves the defaults intact.
  static const std::vector<std::string> servers = {
      "0.pool.ntp.org",
      "1.pool.ntp.org",
      "2.pool.ntp.org",
      "3.pool.ntp.org",
      "0.asia.pool.ntp.org",
      "1.asia.pool.ntp.org",
      "2.asia.pool.ntp.org",
      "3.asia.pool.ntp.org",
      "0.europe.pool.ntp.org",
      "1.europe.pool.ntp.org",
      "2.europe.pool.ntp.org",
      "3.europe.pool.ntp.org",
      "0.north-america.pool.ntp.org",
      "1.north-america.pool.ntp.org",
      "2.north-america.pool.ntp.org",
      "3.north-america.pool.ntp.org",
      "0.south-america.pool.ntp.org",
      "1.south-america.pool.ntp.org",
      "2.south-america.pool.ntp.org",
      "3.south-america.pool.ntp.org",
      "0.oceania.pool.ntp.org",
      "1.oceania.pool.ntp.org",
      "2.oceania.pool.ntp.org",
      "3.oceania.pool.ntp.org",
      "0.africa.pool.ntp.org",
      "1.africa.pool.ntp.org",
      "2.africa.pool.ntp.org",
      "3.africa.pool.ntp.org",
      "time.google.com",
      "time1.google.com",
      "time2.google.com",
      "time3.google.com",
      "time4.google.com",
      "time.cloudflare.com",
      "time.apple.com",
      "time1.apple.com",
      "time2.apple.com",
      "time3.apple.com",
      "time4.apple.com",
      "time.windows.com",
      "ntp.ubuntu.com",
      "0.ubuntu.pool.ntp.org",
      "1.ubuntu.pool.ntp.org",
      "2.ubuntu.pool.ntp.org",
      "0.debian.pool.ntp.org",
      "1.debian.pool.ntp.org",
      "2.debian.pool.ntp.org",
      "3.debian.pool.ntp.org",
      "0.centos.pool.ntp.org",
      "1.centos.pool.ntp.org",
      "2.centos.pool.ntp.org",
      "3.centos.pool.ntp.org",
      "time.nist.gov",
      "time-a-g.nist.gov",
      "time-b-g.nist.gov",
      "ntp.aliyun.com",
      "ntp.tencent.com",
  };
  return servers;
}

}  // namespace quellnet::ntp
