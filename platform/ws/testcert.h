#pragma once

// Tests only: a self-signed certificate for 127.0.0.1 (subject alternative name IP 127.0.0.1),
// made with the openssl command in a fresh temporary folder.

#include <cstdlib>
#include <string>

#include "platform/testenv/testenv.h"

namespace platform::ws::testing {

struct CertFiles {
  std::string cert, key;
};

// Empty paths when the command failed.
inline CertFiles MakeCert() {
  const std::string dir = platform::testenv::TempDir("ws-cert");
  CertFiles f{dir + "/cert.pem", dir + "/key.pem"};
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      f.key + " -out " + f.cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return f;
}

}  // namespace platform::ws::testing
