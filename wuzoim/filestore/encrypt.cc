#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/crypto/random.h"
#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"

// Encryption at rest: the stream key in "meta.key" seals "meta.inf" and "index.db"; each block
// file is XORed with its own key stream, whose seed and nonce its "%d.key" file holds sealed
// under a key the store's key generator derives.

namespace wuzoim::filestore {

using platform::crypto::Aead;
using platform::crypto::StreamCipher;
using platform::error::Fail;

namespace {

constexpr size_t seedSize = 32;
constexpr size_t minBlkKeySize = 64;
constexpr size_t minMetaKeySize = 64;

Result<std::string> readKeyFile(const std::string& path) {
  DiosToken tok;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::string out;
  char chunk[256];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path, e));
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Error removeFile(const std::string& path) {
  DiosToken tok;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", path, errno);
  return Error();
}

// The seed sealed in a key file, opened with the key-encryption key gen derives from context.
Result<std::vector<uint8_t>> openKeyFile(const keyGen& gen, StoreCipher sc,
                                         std::string_view context, std::span<const uint8_t> file) {
  auto k = gen(bytesOf(context));
  if (!k) return Fail(k.error());
  auto kek = genEncryptionKey(sc, *k);
  if (!kek) return Fail(kek.error());
  size_t ns = (*kek)->NonceSize();
  if (file.size() < ns) return Fail(errBadKeySize);
  auto seed = (*kek)->Open(file.first(ns), file.subspan(ns));
  if (!seed) return Fail(seed.error());
  return std::vector<uint8_t>(seed->begin(), seed->end());
}

StoreCipher otherCipher(StoreCipher sc) { return sc == ChaCha ? AES : ChaCha; }

size_t nonceSizeOf(StoreCipher sc) { return sc == ChaCha ? 24 : 16; }

}  // namespace

Result<std::unique_ptr<Aead>> genEncryptionKey(StoreCipher sc, std::span<const uint8_t> seed) {
  switch (sc) {
    case ChaCha:
      return platform::crypto::NewXChaCha20Poly1305(seed);
    case AES:
      return platform::crypto::NewAesGcm16(seed);
    default:
      return Fail(errUnknownCipher);
  }
}

Result<std::unique_ptr<StreamCipher>> genBlockEncryptionKey(StoreCipher sc,
                                                            std::span<const uint8_t> seed,
                                                            std::span<const uint8_t> nonce) {
  // Block files carry no tag of their own, as their format always had: integrity rests on the
  // record checksums, whose key derives from the public stream name, so they catch damage but
  // not a forger who knows that name.
  switch (sc) {
    case ChaCha:
      return platform::crypto::NewXChaCha20Stream(seed, nonce);
    case AES:
      return platform::crypto::NewAesCtr(seed, nonce);
    default:
      return Fail(errUnknownCipher);
  }
}

Result<std::string> randomBytes(size_t n, const char* what) {
  std::string out(n, '\0');
  auto got = platform::crypto::ReadRandom(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  if (!got) return Fail(got.error());
  if (*got != n) {
    // The seed's text has always lacked its closing parenthesis; kept as callers know it.
    if (std::string_view(what) == "seed") {
      return Fail(fmt::format("not enough seed bytes read ({} != {}", *got, n));
    }
    return Fail(fmt::format("not enough {} bytes read ({} != {})", what, *got, n));
  }
  return out;
}

std::string FileStore::blockContext(uint32_t index) const {
  return fmt::format("{}:{}", cfg.cfg.Name, index);
}

Result<EncryptionKeys> FileStore::genEncryptionKeys(std::string_view context) {
  if (!prf) return Fail(errNoEncryption);
  auto k = prf(bytesOf(context));
  if (!k) return Fail(k.error());
  auto kek = genEncryptionKey(fcfg.Cipher, *k);
  if (!kek) return Fail(kek.error());
  auto seed = randomBytes(seedSize, "seed");
  if (!seed) return Fail(seed.error());
  EncryptionKeys out;
  out.seed.assign(seed->begin(), seed->end());
  auto aek = genEncryptionKey(fcfg.Cipher, out.seed);
  if (!aek) return Fail(aek.error());
  auto nonce = randomBytes((*kek)->NonceSize(), "nonce");
  if (!nonce) return Fail(nonce.error());
  out.nonce.assign(nonce->begin(), nonce->end());
  auto bek = genBlockEncryptionKey(fcfg.Cipher, out.seed, out.nonce);
  if (!bek) return Fail(bek.error());
  auto sealed = (*kek)->Seal(out.nonce, out.seed);
  if (!sealed) return Fail(sealed.error());
  out.aek = std::move(*aek);
  out.bek = std::move(*bek);
  out.keyFile = *nonce + *sealed;
  return out;
}

void msgBlock::setKeys(EncryptionKeys&& k) {
  aek = std::move(k.aek);
  bek = std::move(k.bek);
  seed = std::move(k.seed);
  nonce = std::move(k.nonce);
  kfn = fmt::format("{}/{}.key", fs->msgsDir(), index);
}

void msgBlock::dropKeys() {
  aek.reset();
  bek.reset();
  seed.clear();
  nonce.clear();
  kfn.clear();
}

Error FileStore::genEncryptionKeysForBlock(msgBlock& mb) {
  auto k = genEncryptionKeys(blockContext(mb.index));
  if (!k) return k.error();
  const std::string path = fmt::format("{}/{}.key", msgsDir(), mb.index);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno != ENOENT) return ErrnoError("stat", path, errno);
  if (Error err = writeFileWithOptionalSync(fcfg.SyncAlways, path, bytesOf(k->keyFile), 0600)) {
    return err;
  }
  mb.setKeys(std::move(*k));
  return Error();
}

Error FileStore::loadEncryptionForMsgBlock(msgBlock& mb) {
  if (!prf) return Error();
  const std::string path = fmt::format("{}/{}.key", msgsDir(), mb.index);
  if (exists(path + ".new")) mb.resolvePendingKeyLocked();
  auto file = readKeyFile(path);
  if (!file) {
    if (!IsNotExist(file.error())) return file.error();
    return mb.convertToEncrypted();
  }
  if (file->size() < minBlkKeySize) return errBadKeySize;
  auto k = prf(bytesOf(blockContext(mb.index)));
  if (!k) return k.error();
  auto kek = genEncryptionKey(fcfg.Cipher, *k);
  if (!kek) return kek.error();
  const size_t ns = (*kek)->NonceSize();
  auto seed = (*kek)->Open(bytesOf(*file).first(ns), bytesOf(*file).subspan(ns));
  if (!seed) return mb.convertCipher();
  std::vector<uint8_t> nonce(file->begin(), file->begin() + static_cast<ptrdiff_t>(ns));
  std::vector<uint8_t> seedBytes(seed->begin(), seed->end());
  auto aek = genEncryptionKey(fcfg.Cipher, seedBytes);
  if (!aek) return aek.error();
  auto bek = genBlockEncryptionKey(fcfg.Cipher, seedBytes, nonce);
  if (!bek) return bek.error();
  mb.setKeys(
      EncryptionKeys{std::move(*aek), std::move(*bek), std::move(seedBytes), std::move(nonce), {}});
  return Error();
}

Error msgBlock::decryptLoaded(Buffer& buf) {
  if (!bek || buf.empty()) return Error();
  auto fresh = genBlockEncryptionKey(fs->fcfg.Cipher, seed, nonce);
  if (!fresh) return fresh.error();
  bek = std::move(*fresh);
  bek->XorKeyStream(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  return Error();
}

bool msgBlock::firstRecordVerifies(Buffer content) {
  auto plain = decompressBlock(std::move(content));
  if (!plain) return false;
  auto all = bytesOf(*plain);
  RecordShape s;
  bool ok = all.size() >= msgHdrSize && readShape(all, s) &&
            recordChecksum(hh, all.subspan(0, s.rl), s) == le64(all.data() + s.rl - 8);
  recycleMsgBlockBuf(std::move(*plain));
  return ok;
}

Result<Buffer> msgBlock::plainUnder(StoreCipher sc, std::span<const uint8_t> keyFile,
                                    const Buffer& content) {
  const size_t ns = nonceSizeOf(sc);
  if (keyFile.size() < ns) return Fail(errBadKeySize);
  Result<std::vector<uint8_t>> s = Fail(errNoEncryption);
  for (const keyGen* g : {&fs->prf, &fs->oldprf}) {
    if (!*g) continue;
    s = openKeyFile(*g, sc, fs->blockContext(index), keyFile);
    if (s) break;
  }
  if (!s) return Fail(s.error());
  auto ks = genBlockEncryptionKey(sc, *s, keyFile.first(ns));
  if (!ks) return Fail(ks.error());
  Buffer out = content;
  (*ks)->XorKeyStream(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  return out;
}

void msgBlock::resolvePendingKeyLocked() {
  // A rewrite stopped between writing "%d.key.new" and replacing "%d.key" with it. Whichever key
  // file the block file's first record verifies under is the one that stays.
  const std::string key = fmt::format("{}/{}.key", fs->msgsDir(), index);
  const std::string pending = key + ".new";
  auto content = loadBlock(Buffer());
  if (!content) return;
  Buffer c = std::move(*content);
  auto cur = readKeyFile(key);
  bool keep = false;
  if (c.empty()) {
    keep = cur.has_value();
  } else if (!cur && IsNotExist(cur.error())) {
    keep = firstRecordVerifies(c);  // still plain
  } else if (cur) {
    for (StoreCipher sc : {fs->fcfg.Cipher, otherCipher(fs->fcfg.Cipher)}) {
      auto p = plainUnder(sc, bytesOf(*cur), c);
      if (p && firstRecordVerifies(std::move(*p))) keep = true;
      if (keep) break;
    }
  }
  if (keep) {
    (void)removeFile(pending);
    return;
  }
  auto next = readKeyFile(pending);
  if (!next) return;
  auto p = plainUnder(fs->fcfg.Cipher, bytesOf(*next), c);
  if (c.empty() || (p && firstRecordVerifies(std::move(*p)))) (void)renameSynced(pending, key);
}

Result<uint64_t> msgBlock::rewriteEncryptedLocked(std::span<const uint8_t> image) {
  // Fresh key material for every rewrite, so no key stream ever covers two different contents.
  // The new key waits in "%d.key.new" until the new block file is durable; a crash at any
  // point leaves a block file and a key file that belong together (see resolvePendingKeyLocked).
  auto keys = fs->genEncryptionKeys(fs->blockContext(index));
  if (!keys) return Fail(keys.error());
  auto hook = [&](std::string_view p) {
    if (fs->fcfg.hook) fs->fcfg.hook(p);
  };
  const std::string key = fmt::format("{}/{}.key", fs->msgsDir(), index);
  const std::string pending = key + ".new";
  const std::string nfn = fmt::format("{}/{}.new", fs->msgsDir(), index);
  if (Error err = writeFileWithSync(pending, bytesOf(keys->keyFile), 0600)) {
    (void)removeFile(pending);
    return Fail(err);
  }
  (void)syncDir(fs->msgsDir());
  hook("rekey.key");
  Buffer out = getMsgBlockBuf(static_cast<int64_t>(image.size()));
  out.assign(reinterpret_cast<const char*>(image.data()), image.size());
  keys->bek->XorKeyStream(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  Error err = closeFDsLocked();
  if (!err) err = writeFileWithSync(nfn, bytesOf(out), 0600);
  const uint64_t written = out.size();
  recycleMsgBlockBuf(std::move(out));
  if (err) {
    (void)removeFile(nfn);
    (void)removeFile(pending);
    return Fail(err);
  }
  hook("rekey.block");
  {
    DiosToken tok;
    if (::rename(nfn.c_str(), mfn.c_str()) != 0) {
      Error e = ErrnoError("rename", nfn, errno);
      ::unlink(nfn.c_str());
      ::unlink(pending.c_str());
      return Fail(e);
    }
  }
  (void)syncDir(fs->msgsDir());
  // From here on the new block file is in place: its keys are the only ones that read it, so
  // they are kept even when the switch of the key file must wait for the next load.
  setKeys(std::move(*keys));
  hook("rekey.renamed");
  (void)renameSynced(pending, key);
  hook("rekey.done");
  return written;
}

Error msgBlock::convertToEncrypted() {
  auto content = loadBlock(Buffer());
  if (!content) {
    if (content.error() == errNoBlkData) return fs->genEncryptionKeysForBlock(*this);
    return content.error();
  }
  Buffer c = std::move(*content);
  if (c.empty()) {
    recycleMsgBlockBuf(std::move(c));
    return fs->genEncryptionKeysForBlock(*this);
  }
  // At opening the block's range is not known yet, so its first record is what shows that the
  // file is a readable plain block and not one whose key file went missing.
  if (!firstRecordVerifies(c)) {
    recycleMsgBlockBuf(std::move(c));
    return Error::New(fmt::format("{}: not a readable plain block and no key file", mfn));
  }
  auto w = rewriteEncryptedLocked(bytesOf(c));
  recycleMsgBlockBuf(std::move(c));
  if (!w) {
    // The block stays plain: no key material of a failed conversion may decrypt it later.
    dropKeys();
    return w.error();
  }
  rbytes = *w;
  return Error();
}

Error msgBlock::convertCipher() {
  const std::string key = fmt::format("{}/{}.key", fs->msgsDir(), index);
  auto file = readKeyFile(key);
  if (!file) return file.error();
  if (file->size() < minBlkKeySize) return errBadKeySize;
  const StoreCipher sc = fs->fcfg.Cipher;
  struct Candidate {
    const keyGen* gen;
    StoreCipher sc;
  };
  for (const Candidate& c : {Candidate{&fs->prf, sc}, Candidate{&fs->prf, otherCipher(sc)},
                             Candidate{&fs->oldprf, sc}, Candidate{&fs->oldprf, otherCipher(sc)}}) {
    if (!*c.gen) continue;
    auto seedOld = openKeyFile(*c.gen, c.sc, fs->blockContext(index), bytesOf(*file));
    if (!seedOld) continue;
    const size_t ns = nonceSizeOf(c.sc);
    auto oldBek =
        genBlockEncryptionKey(c.sc, *seedOld, bytesOf(*file).first(std::min(ns, file->size())));
    if (!oldBek) return oldBek.error();
    auto content = loadBlock(Buffer());
    if (!content) return content.error();
    Buffer plain = std::move(*content);
    (*oldBek)->XorKeyStream(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(plain.data()), plain.size()));
    if (!plain.empty() && !firstRecordVerifies(plain)) {
      recycleMsgBlockBuf(std::move(plain));
      return Error::New(fmt::format("{}: block does not read under its recovered keys", mfn));
    }
    auto w = rewriteEncryptedLocked(bytesOf(plain));
    recycleMsgBlockBuf(std::move(plain));
    if (!w) return w.error();
    rbytes = *w;
    return Error();
  }
  return Error::New("unable to recover keys");
}

Error FileStore::recoverAEK() {
  if (!prf || aek) return Error();
  auto file = readKeyFile(fcfg.StoreDir + "/meta.key");
  if (!file) return file.error();
  if (file->size() < minMetaKeySize) return errBadKeySize;
  auto k = prf(bytesOf(cfg.cfg.Name));
  if (!k) return k.error();
  auto kek = genEncryptionKey(fcfg.Cipher, *k);
  if (!kek) return kek.error();
  const size_t ns = (*kek)->NonceSize();
  auto seed = (*kek)->Open(bytesOf(*file).first(ns), bytesOf(*file).subspan(ns));
  if (!seed) {
    // Written under the other cipher or the previous key generator: the stream key stays as
    // it is and goes on sealing "meta.inf" and "index.db", so that a change of keys does not
    // throw away the state file with the deleted sets only it holds.
    for (const keyGen* g : {&prf, &oldprf}) {
      for (StoreCipher sc : {fcfg.Cipher, otherCipher(fcfg.Cipher)}) {
        if (!*g || (g == &prf && sc == fcfg.Cipher)) continue;
        auto s = openKeyFile(*g, sc, cfg.cfg.Name, bytesOf(*file));
        if (!s) continue;
        auto a = genEncryptionKey(sc, *s);
        if (!a) return a.error();
        aek = std::move(*a);
        return Error();
      }
    }
    return seed.error();
  }
  std::vector<uint8_t> seedBytes(seed->begin(), seed->end());
  auto a = genEncryptionKey(fcfg.Cipher, seedBytes);
  if (!a) return a.error();
  aek = std::move(*a);
  return Error();
}

Error FileStore::setupAEK() {
  if (!prf || aek) return Error();
  auto k = genEncryptionKeys(cfg.cfg.Name);
  if (!k) return k.error();
  const std::string path = fcfg.StoreDir + "/meta.key";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno != ENOENT) return ErrnoError("stat", path, errno);
  if (Error err = writeFileWithOptionalSync(fcfg.SyncAlways, path, bytesOf(k->keyFile), 0600)) {
    return err;
  }
  aek = std::move(k->aek);
  return Error();
}

Result<std::string> FileStore::sealWithAEK(std::span<const uint8_t> plain) {
  auto n = randomBytes(aek->NonceSize(), "nonce");
  if (!n) return Fail(n.error());
  auto sealed = aek->Seal(bytesOf(*n), plain);
  if (!sealed) return Fail(sealed.error());
  return *n + *sealed;
}

Result<std::string> FileStore::openWithAEK(std::span<const uint8_t> stored) {
  size_t ns = aek->NonceSize();
  if (stored.size() < ns) return Fail(errBadKeySize);
  return aek->Open(stored.first(ns), stored.subspan(ns));
}

}  // namespace wuzoim::filestore
