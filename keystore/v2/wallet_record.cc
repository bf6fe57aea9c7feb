// The wallet's stored record: assembled from the published parts, and read back.

#include "keystore/v2/config/codes.h"
#include "keystore/v2/wallet.h"

namespace keystore::v2 {

// Turns the wallet into one stored record and back. Changes reach a record through published
// snapshots, so Proto reads those and not the live fields, and Save writes the result to the
// store. Load goes the other way: ParseWallet builds a separate wallet from the bytes, and its
// content is then moved into this one.
platform::error::Result<std::string> Wallet::Proto() const {
  std::shared_ptr<const State> s;
  {
    // Held just long enough to copy the pointer; the state behind it is const, so it can be read
    // afterwards without the lock.
    std::lock_guard l(stateMu_);
    s = state_;
  }
  protobuf::Wallet rec;
  rec.AddrPre = GetAddrPre();
  rec.Keystore.reserve(s->list.size());
  for (const auto& ks : s->list) rec.Keystore.push_back(*ks->published());
  rec.KeystoreIndexIncrement = static_cast<uint64_t>(s->increment);
  rec.UseKeystore = static_cast<uint64_t>(s->use);
  rec.PrkCoinAddrs.emplace() = *GetPrkCoinAddrs()->published();
  rec.Prks.emplace() = *GetPrks()->published();
  return rec.Marshal();
}

utils::ERROR Wallet::Save() {
  // Covers both assembling and writing. Otherwise a save that assembled an older record could
  // write it after a newer one.
  std::lock_guard l(saveMu_);
  std::shared_ptr<Store> s;
  {
    std::lock_guard ml(mapMu_);
    s = store;
  }
  if (!s) return Code(utils::ERROR_CODE_system_error_self, "no store");
  auto bytes = Proto();
  if (!bytes) return SysErr(bytes.error());
  return s->Save(*bytes);
}

std::pair<std::unique_ptr<Wallet>, platform::error::Error> ParseWallet(std::string_view bytes) {
  protobuf::Wallet rec;
  if (auto err = rec.Unmarshal(bytes); !err.ok()) return {nullptr, err};
  auto w = std::make_unique<Wallet>("", rec.AddrPre, nullptr);
  std::unique_lock l(w->lock);
  w->KeystoreIndexIncrement = static_cast<int64_t>(rec.KeystoreIndexIncrement);
  w->UseKeystore = static_cast<int64_t>(rec.UseKeystore);
  for (const protobuf::Keystore& k : rec.Keystore) {
    auto [ks, err] = ConverProtoKeystore(k);
    // The address stays good after the return, since moving the unique_ptr does not move the
    // wallet.
    ks->wallet = w.get();
    ks->publishLocked();
    w->Keystore_.push_back(ks);
    w->keystoreMap[ks->KeystoreIndex] = ks;
  }
  w->PrkCoinAddrs_ =
      ConverProtoPrkCoinAddrs(w.get(), rec.PrkCoinAddrs ? &*rec.PrkCoinAddrs : nullptr);
  w->Prks_ = ConverProtoPrks(w.get(), rec.Prks ? &*rec.Prks : nullptr);
  w->publishLocked();
  l.unlock();
  return {std::move(w), platform::error::Error()};
}

utils::ERROR Wallet::Load() {
  std::shared_ptr<Store> s;
  {
    std::lock_guard ml(mapMu_);
    s = store;
  }
  if (!s) return Code(utils::ERROR_CODE_system_error_self, "no store");
  auto [bytes, err] = s->Load();
  if (err.CheckFail()) return err;
  // Parsing comes before any change here, so bytes that do not decode leave this wallet as it was.
  auto [parsed, perr] = ParseWallet(bytes);
  if (!parsed) return Code(config::ERROR_code_wallet_file_not_exist, perr.Text());
  {
    std::unique_lock l(lock);
    std::unique_lock pl(parsed->lock);
    addrPre.Set(parsed->GetAddrPre());
    UseKeystore = parsed->UseKeystore;
    KeystoreIndexIncrement = parsed->KeystoreIndexIncrement;
    Keystore_ = std::move(parsed->Keystore_);
    for (const auto& ks : Keystore_) {
      std::unique_lock kl(ks->lock);
      // The parsed wallet is destroyed when Load returns, so the back pointers must name this one.
      ks->wallet = this;
      ks->CheckHashClock = CheckHashClock;
      ks->publishLocked();
    }
    auto pca = std::move(parsed->PrkCoinAddrs_);
    auto prks = std::move(parsed->Prks_);
    pca->wallet = this;
    prks->wallet = this;
    prks->CheckHashClock = CheckHashClock;
    {
      std::lock_guard ml(mapMu_);
      keystoreMap = std::move(parsed->keystoreMap);
      PrkCoinAddrs_ = std::move(pca);
      Prks_ = std::move(prks);
    }
    publishLocked();
  }
  // The new content is already in place, so an incomplete wallet stays loaded while the code
  // reports it.
  if (!CheckIntact()) return Code(config::ERROR_code_wallet_incomplete);
  return {};
}

}  // namespace keystore::v2
