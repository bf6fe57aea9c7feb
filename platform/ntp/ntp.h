#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::ntp {

struct Options {
  // The whole query: name lookup, send and answer.
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  int version = 4;
  // Ends the query early, during the name lookup too.
  std::stop_token cancel;
};

struct Response {
  // Server time minus local time, estimated from the four timestamps of the exchange.
  std::chrono::nanoseconds ClockOffset{0};
  std::chrono::nanoseconds RTT{0};
  int Stratum = 0;
  int Version = 0;
  int Leap = 0;
};

// One SNTP client query to "host", "host:port" or "[v6]:port" (port 123 by default). Only an
// answer from the queried address and port that echoes our transmit timestamp, with mode 4,
// version 3 or 4, stratum 1 to 15, a leap indicator other than 3 and non-zero receive and
// transmit timestamps counts; any other answer is an error.
error::Result<Response> Query(std::string_view hostport, const Options& opts = {});

// Splits host[:port]; the brackets of an IPv6 literal are removed.
error::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport,
                                                                 std::string_view defaultPort);

// NTP timestamps (seconds since 1900 in the high 32 bits, the fraction in the low ones) and Unix
// nanoseconds, with the 2036 era roll-over.
int64_t NtpToUnixNanos(uint64_t ts);
uint64_t UnixNanosToNtp(int64_t ns);

}  // namespace platform::ntp
