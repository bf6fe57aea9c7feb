/*
 * Makes an RSA key and a certificate signed with that same key, and returns both as PEM text.
 * SelfSigned fills in the certificate from the request, signs it last and then exports both
 * objects. Check turns a GnuTLS return code into an error, Pem does so for an export and takes
 * over its buffer, and Owned frees the GnuTLS objects on every return.
 */
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>

#include "platform/quic/quic.h"

namespace platform::quic {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;

namespace {

struct Owned {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  ~Owned() {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

Error Check(int rv, const char* what) {
  if (rv >= 0) return {};
  return Error::New(fmt::format("certificate: {}: {}", what, gnutls_strerror(rv)));
}

// On failure out is left alone. On success its bytes are copied before the buffer is freed, so the
// same out can serve the next export.
Result<std::string> Pem(int rv, gnutls_datum_t& out, const char* what) {
  if (Error err = Check(rv, what)) return Fail(err);
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

}  // namespace

Result<KeyPair> SelfSigned(const CertificateRequest& req) {
  Owned o;
  Error err;
  // Keeps the first error only. Arguments are evaluated before step runs, so it is the && chains
  // that stop further GnuTLS calls after a failure.
  auto step = [&](int rv, const char* what) {
    if (!err) err = Check(rv, what);
    return !err;
  };
  // GnuTLS draws keys from its generator, which the system's random source seeds.
  step(gnutls_x509_privkey_init(&o.key), "key") &&
      step(gnutls_x509_privkey_generate(o.key, GNUTLS_PK_RSA, req.rsaBits, 0), "key") &&
      step(gnutls_x509_crt_init(&o.crt), "init") &&
      step(gnutls_x509_crt_set_version(o.crt, 3), "version") &&
      step(gnutls_x509_crt_set_serial(o.crt, &req.serial, 1), "serial");
  if (err) return Fail(err);
  if (!req.commonName.empty()) {
    step(gnutls_x509_crt_set_dn_by_oid(o.crt, GNUTLS_OID_X520_COMMON_NAME, 0, req.commonName.data(),
                                       req.commonName.size()),
         "common name");
  }
  if (!req.organisation.empty()) {
    step(gnutls_x509_crt_set_dn_by_oid(o.crt, GNUTLS_OID_X520_ORGANIZATION_NAME, 0,
                                       req.organisation.data(), req.organisation.size()),
         "organisation");
  }
  const time_t now = std::time(nullptr);
  unsigned usage = 0;
  if (req.digitalSignature) usage |= GNUTLS_KEY_DIGITAL_SIGNATURE;
  if (req.nonRepudiation) usage |= GNUTLS_KEY_NON_REPUDIATION;
  // Validity starts now, and 30 days would add 30 * 86400 = 2592000 seconds. The 0 and -1 in the
  // basic constraints mean no CA and no path length limit.
  step(gnutls_x509_crt_set_activation_time(o.crt, now), "validity") &&
      step(gnutls_x509_crt_set_expiration_time(o.crt, now + time_t{req.validDays} * 86400),
           "validity") &&
      step(gnutls_x509_crt_set_key_usage(o.crt, usage), "key usage") &&
      step(gnutls_x509_crt_set_basic_constraints(o.crt, 0, -1), "basic constraints");
  if (req.clientAuth)
    step(gnutls_x509_crt_set_key_purpose_oid(o.crt, GNUTLS_KP_TLS_WWW_CLIENT, 0),
         "extended key usage");
  if (req.serverAuth)
    step(gnutls_x509_crt_set_key_purpose_oid(o.crt, GNUTLS_KP_TLS_WWW_SERVER, 0),
         "extended key usage");
  // The signature covers what was set before it, the public key included, so it comes last.
  // Passing o.crt as its own issuer makes it self-signed.
  step(gnutls_x509_crt_set_key(o.crt, o.key), "public key") &&
      step(gnutls_x509_crt_sign2(o.crt, o.crt, o.key, GNUTLS_DIG_SHA256, 0), "signature");
  if (err) return Fail(err);

  gnutls_datum_t out{};
  auto cert = Pem(gnutls_x509_crt_export2(o.crt, GNUTLS_X509_FMT_PEM, &out), out, "export");
  if (!cert) return Fail(cert.error());
  // An RSA key exports in PKCS #1 form ("RSA PRIVATE KEY").
  auto key = Pem(gnutls_x509_privkey_export2(o.key, GNUTLS_X509_FMT_PEM, &out), out, "export");
  if (!key) return Fail(key.error());
  return KeyPair{std::move(*cert), std::move(*key)};
}

}  // namespace platform::quic
