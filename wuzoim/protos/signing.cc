/*
 * Moves records into and out of the signed body and signs or checks the bytes found there. The
 * work is done by templates shared by the two record types, and the public overloads only pick the
 * type. Order matters: the body has to be set before DoSign, since changing it later leaves Sign
 * untouched and no longer matching. Failures come back as values, and signing failures are also
 * logged.
 */
#include "wuzoim/protos/signing.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "wuzoim/protos/ed25519.h"

namespace wuzoim::protos {
namespace {

using platform::error::Error;

// Failures of the key store go to standard error as a plain dated line, apart from the
// structured logs; only the status record is written, never a key or the password.
void LogLine(std::string_view text) {
  // localtime_r fills a local buffer, so concurrent callers do not overwrite each other's time as
  // they could with localtime.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  fmt::print(stderr, "{:%Y/%m/%d %H:%M:%S} {}\n", local, text);
}

// Absent and empty fields both become an empty view, which is why they sign and decode alike. The
// view points into the optional's string and must not outlive it or a change to it.
std::string_view View(const std::optional<std::string>& s) { return s ? *s : std::string_view(); }

template <class M>
utils::ERROR SignBody(M& m, const Keystore& ks, std::string_view password) {
  NetAddrKeyPair keys = ks.GetNetAddrKeyPair(password);
  // The status is checked before the private key is used at all.
  if (keys.status.CheckFail()) {
    LogLine(keys.status.Error());
    return keys.status;
  }
  auto sig = Ed25519Sign(View(m.Body), keys.privateKey);
  if (!sig) {
    // A signing error is turned into the same status type as a key store failure, so callers
    // handle a single kind of result.
    utils::ERROR st = utils::NewErrorSysSelf(sig.error());
    LogLine(st.Error());
    return st;
  }
  // Assigned only once both steps have succeeded, so a failure of either leaves an earlier
  // signature in place.
  m.Sign = std::move(*sig);
  return {};
}

template <class M>
Error SetEncodedBody(M& m, const record::runtime::Record* rec) {
  if (rec == nullptr) {
    m.Body = std::string();
    return Error::New("set body: absent record");
  }
  auto enc = rec->Marshal();
  if (!enc) {
    // On failure the old body is cleared too, so that stale bytes cannot be taken for the encoding
    // of rec.
    m.Body = std::string();
    return enc.error();
  }
  m.Body = std::move(*enc);
  return {};
}

template <class M>
Error DecodeBody(const M& m, record::runtime::Record* rec) {
  if (rec == nullptr) return Error::New("get body: absent record");
  // An absent body is decoded as empty input, which is valid and gives a record with no fields
  // set.
  return record::runtime::Unmarshal(View(m.Body), *rec);
}

}  // namespace

utils::ERROR DoSign(NewUserMessageBase& m, const Keystore& ks, std::string_view password) {
  return SignBody(m, ks, password);
}
utils::ERROR DoSign(ChamberData& m, const Keystore& ks, std::string_view password) {
  return SignBody(m, ks, password);
}

bool VerifySign(const NewUserMessageBase& m) {
  return Ed25519Verify(View(m.EDPuk), View(m.Body), View(m.Sign));
}
bool VerifySign(const ChamberData& m) {
  return Ed25519Verify(View(m.EDPuk), View(m.Body), View(m.Sign));
}

Error SetProtoBody(NewUserMessageBase& m, const record::runtime::Record* rec) {
  return SetEncodedBody(m, rec);
}
Error SetProtoBody(ChamberData& m, const record::runtime::Record* rec) {
  return SetEncodedBody(m, rec);
}

Error GetBodyStruct(const NewUserMessageBase& m, record::runtime::Record* rec) {
  return DecodeBody(m, rec);
}
Error GetBodyStruct(const ChamberData& m, record::runtime::Record* rec) {
  return DecodeBody(m, rec);
}

void SetBody(NewUserMessageBase& m, std::optional<std::string> body) { m.Body = std::move(body); }
void SetBody(ChamberData& m, std::optional<std::string> body) { m.Body = std::move(body); }

std::string GetFromAddr(const NewUserMessageBase& m) { return std::string(View(m.From)); }
std::string GetToAddr(const NewUserMessageBase& m) { return std::string(View(m.To)); }
std::string GetFromAddr(const NodeMachineByVersion& m) { return m.NodeId; }

}  // namespace wuzoim::protos
