/*
 * Runs one QUIC connection on ngtcp2 with GnuTLS for the handshake. Client and Server create it
 * and register its ids with the endpoint, which then hands it datagrams through OnPacket. The
 * library's callbacks record what arrived in the stream states, FlushLocked sends whatever is due
 * and rearms the timer, and WakeLocked hands ready waiters to the endpoint's context. Methods
 * ending in Locked expect mu to be held. Once dead is set the connection sends nothing more, and
 * DieLocked takes it out of the endpoint.
 */
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <cstring>
#include <utility>

#include "platform/quic/internal.h"

namespace platform::quic::detail {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;

namespace {

// TLS 1.3 only, and without the middlebox-compatibility records that QUIC forbids.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
constexpr uint64_t kMaxStreamsBidi = 100;
// A peer's unidirectional streams (an HTTP/3 server opens some) are allowed and read away.
constexpr uint64_t kMaxStreamsUni = 3;

ConnImpl* Of(void* userData) { return static_cast<ConnImpl*>(userData); }

// The TLS session carries a pointer to ref, and the crypto helpers come through here to get from
// the session back to its connection.
ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return Of(ref->user_data)->conn; }

void RandCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }

// Called when the library wants another id for the peer to address. The id has to be known to the
// endpoint before the peer uses it, or packets sent to it would find no connection. AddCid takes
// the endpoint's lock while mu is held, so the endpoint must not take them in the opposite order.
int NewCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  ConnImpl* c = Of(ud);
  Random(cid->data, cidlen);
  cid->datalen = cidlen;
  Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  std::string key(reinterpret_cast<const char*>(cid->data), cidlen);
  c->cids.insert(key);
  c->ep->AddCid(key, c->shared_from_this());
  return 0;
}

int RemoveCidCb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnImpl* c = Of(ud);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  c->cids.erase(key);
  c->ep->RemoveCid(key);
  return 0;
}

int HandshakeCompletedCb(ngtcp2_conn*, void* ud) {
  Of(ud)->handshakeDone = true;
  return 0;
}

// Bit 0x2 of a stream id marks a one-way stream: ids 0, 1, 4 and 5 are bidirectional, 2, 3, 6 and
// 7 are not.
bool Bidi(int64_t id) { return (id & 0x2) == 0; }

int StreamOpenCb(ngtcp2_conn*, int64_t id, void* ud) {
  ConnImpl* c = Of(ud);
  // A one-way stream gets no state, so Find returns null for it and RecvStreamDataCb discards its
  // data.
  if (!Bidi(id)) return 0;
  c->streams[id].id = id;
  c->incoming.push_back(id);
  return 0;
}

int RecvStreamDataCb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                     size_t len, void* ud, void*) {
  StreamState* s = Of(ud)->Find(id);
  if (!s) {
    // Nobody reads it: its window is given back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    // The connection-wide window is counted apart from the stream's own. Without this, discarded
    // bytes would use it up and stall the other streams.
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  // The window is not given back here but in Widen, once the data is read, so a slow reader holds
  // the peer to the configured window.
  s->recv.append(reinterpret_cast<const char*>(data), len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin = true;
  return 0;
}

// The library refers to sent bytes in place until they are acknowledged, so a chunk must stay
// until all of it is. With base 0 and chunks of 100 and 50 bytes, an acknowledgement up to 120
// frees the first and moves base to 100; the second waits for 150.
int AckedCb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  StreamState* s = Of(ud)->Find(id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  while (!s->chunks.empty() && s->base + s->chunks.front().bytes.size() <= s->acked) {
    s->base += s->chunks.front().bytes.size();
    s->chunks.pop_front();
  }
  return 0;
}

// Ends only the receiving side, while StopSendingCb below ends only the sending side. Neither
// wakes anyone: that happens in the flush that follows the packet.
int StreamResetCb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  if (StreamState* s = Of(ud)->Find(id)) {
    s->reset =
        Error::WithCause(fmt::format("stream reset by peer, code 0x{:x}", code), ErrStreamReset);
  }
  return 0;
}

int StopSendingCb(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void*) {
  if (StreamState* s = Of(ud)->Find(id)) {
    s->writeErr =
        Error::WithCause(fmt::format("stream stopped by peer, code 0x{:x}", code), ErrStreamReset);
  }
  return 0;
}

ngtcp2_callbacks Callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = RandCb;
  cb.get_new_connection_id = NewCidCb;
  cb.remove_connection_id = RemoveCidCb;
  cb.handshake_completed = HandshakeCompletedCb;
  cb.stream_open = StreamOpenCb;
  cb.recv_stream_data = RecvStreamDataCb;
  cb.acked_stream_data_offset = AckedCb;
  cb.stream_reset = StreamResetCb;
  cb.stream_stop_sending = StopSendingCb;
  return cb;
}

void Params(ngtcp2_transport_params& p, const Config& config) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = config.streamWindow;
  p.initial_max_stream_data_bidi_remote = config.streamWindow;
  p.initial_max_stream_data_uni = config.streamWindow;
  p.initial_max_data = config.connWindow;
  p.initial_max_streams_bidi = kMaxStreamsBidi;
  p.initial_max_streams_uni = kMaxStreamsUni;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(config.maxIdleTimeout.count());
}

// The path points at the two addresses and does not copy them, so both must outlive its use.
ngtcp2_path Path(sockaddr_in& local, sockaddr_in& remote) {
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
  path.local.addrlen = sizeof local;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  path.remote.addrlen = sizeof remote;
  return path;
}

// Where the library writes the path a packet goes on.
void InitStorage(ngtcp2_path_storage& ps, const sockaddr_in& local, const sockaddr_in& remote) {
  ngtcp2_path_storage_init(&ps, reinterpret_cast<const ngtcp2_sockaddr*>(&local), sizeof local,
                           reinterpret_cast<const ngtcp2_sockaddr*>(&remote), sizeof remote,
                           nullptr);
}

Error LibError(int rv) { return Error::New(fmt::format("quic: {}", ngtcp2_strerror(rv))); }

Error TlsError(const char* what, int rv) {
  return Error::New(fmt::format("tls: {}: {}", what, gnutls_strerror(rv)));
}

// Sets up the TLS session of c, with the application protocols it offers or accepts.
Error SetUpTls(ConnImpl& c, gnutls_certificate_credentials_t cred) {
  int rv = gnutls_init(&c.tls, c.server ? GNUTLS_SERVER : GNUTLS_CLIENT);
  if (rv < 0) return TlsError("init", rv);
  if ((rv = gnutls_priority_set_direct(c.tls, kPriority, nullptr)) < 0) {
    return TlsError("priority", rv);
  }
  rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv != 0) return Error::New("tls: cannot configure the session for QUIC");
  c.ref.get_conn = GetConn;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  if (!cred) {
    // A client that verifies nothing still needs credentials to take the server's certificate.
    if ((rv = gnutls_certificate_allocate_credentials(&c.ownCred)) < 0) {
      return TlsError("credentials", rv);
    }
    cred = c.ownCred;
  }
  if ((rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred)) < 0) {
    return TlsError("credentials", rv);
  }
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : c.alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                      static_cast<unsigned>(p.size())});
  }
  if (!protos.empty()) {
    // A server rejects a client that shares no protocol with it, and its own order decides the
    // choice. A client has no such flag, so OnPacket checks the result after the handshake.
    const unsigned flags = c.server ? GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE : 0;
    if ((rv = gnutls_alpn_set_protocols(c.tls, protos.data(), protos.size(), flags)) < 0) {
      return TlsError("alpn", rv);
    }
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
}

std::string Key(const ngtcp2_cid& cid) {
  return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen);
}

ngtcp2_cid NewCid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLen;
  Random(cid.data, kCidLen);
  return cid;
}

}  // namespace

// The connection goes before the session it uses, and the session before the credentials, which
// GnuTLS refers to without copying.
ConnImpl::~ConnImpl() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
  if (ownCred) gnutls_certificate_free_credentials(ownCred);
}

// Returns null for an unknown id, where indexing the map would create a stream.
StreamState* ConnImpl::Find(int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : &it->second;
}

namespace {

// What was read makes room for as much more from the peer.
void Widen(ConnImpl& c, const StreamState& s, size_t n) {
  if (c.dead) return;
  ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
  c.FlushLocked();
}

}  // namespace

// Unread data is the part of recv from recvPos on. With 10 bytes held, recvPos 4 and room for 3,
// it copies 3 and moves recvPos to 7; once everything is read, the string is emptied for reuse.
size_t ConnImpl::TakeLocked(StreamState& s, std::span<uint8_t> buf) {
  const size_t n = std::min(buf.size(), s.recv.size() - s.recvPos);
  std::memcpy(buf.data(), s.recv.data() + s.recvPos, n);
  s.recvPos += n;
  if (s.recvPos == s.recv.size()) {
    s.recv.clear();
    s.recvPos = s.lent = 0;
  }
  Widen(*this, s, n);
  return n;
}

// Returns the number of new bytes, which can be less than into grows by. If 100 bytes were lent
// and 20 arrived since, the swap gives back a string of 120 and the result is 20. The swap avoids
// a copy, but fits only while nothing past the lent part has been read.
size_t ConnImpl::TakeAllLocked(StreamState& s, std::string& into) {
  const size_t n = s.recv.size() - s.recvPos;
  if (into.empty() && s.recvPos == s.lent) {
    into.swap(s.recv);
  } else {
    into.append(s.recv, s.recvPos);
  }
  s.recv.clear();
  s.recvPos = s.lent = 0;
  Widen(*this, s, n);
  return n;
}

// Puts the caller's string in place as the receive buffer, so that later data is appended behind
// its contents. Those count as read already, hence both positions at the end. It is refused while
// recv holds anything, since that data would be swapped out to the caller.
void ConnImpl::LendLocked(StreamState& s, std::string& into) {
  if (into.empty() || !s.recv.empty()) return;
  s.recv.swap(into);
  s.recvPos = s.lent = s.recv.size();
}

Result<std::shared_ptr<ConnImpl>> ConnImpl::Client(std::shared_ptr<Endpoint> ep,
                                                   const sockaddr_in& remote, const Config& config,
                                                   Clock::time_point deadline) {
  auto c = std::make_shared<ConnImpl>();
  c->ep = std::move(ep);
  c->timer = std::make_unique<asio::steady_timer>(c->ep->io());
  c->alpn = config.alpn;
  c->local = c->ep->local();
  c->remote = remote;
  const ngtcp2_cid dcid = NewCid(), scid = NewCid();
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  // A deadline already past gives a negative span, which would turn into a huge unsigned timeout,
  // so it is raised to 1 nanosecond.
  s.handshake_timeout = static_cast<ngtcp2_duration>(std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count()));
  ngtcp2_transport_params p;
  Params(p, config);
  const ngtcp2_callbacks cb = Callbacks(false);
  ngtcp2_path path = Path(c->local, c->remote);
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                                  nullptr, c.get());
  if (rv != 0) return Fail(LibError(rv));
  if (config.keepAlivePeriod.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(c->conn, config.keepAlivePeriod.count());
  }
  if (Error err = SetUpTls(*c, nullptr)) return Fail(err);
  // Once its id is registered the endpoint's thread can deliver packets, so the lock is held from
  // before that until the first flight has been sent.
  std::lock_guard l(c->mu);
  c->cids.insert(Key(scid));
  c->ep->AddCid(Key(scid), c);
  c->FlushLocked();
  return c;
}

Result<std::shared_ptr<ConnImpl>> ConnImpl::Server(std::shared_ptr<Endpoint> ep,
                                                   const sockaddr_in& remote,
                                                   const ngtcp2_pkt_hd& hd) {
  auto c = std::make_shared<ConnImpl>();
  c->ep = std::move(ep);
  c->timer = std::make_unique<asio::steady_timer>(c->ep->io());
  c->server = true;
  c->alpn = c->ep->config.alpn;
  c->local = c->ep->local();
  c->remote = remote;
  const ngtcp2_cid scid = NewCid();
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  ngtcp2_transport_params p;
  Params(p, c->ep->config);
  // The client compares this id with the one it first sent to and gives up the handshake if they
  // differ.
  p.original_dcid = hd.dcid;
  const ngtcp2_callbacks cb = Callbacks(true);
  ngtcp2_path path = Path(c->local, c->remote);
  int rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p,
                                  nullptr, c.get());
  if (rv != 0) return Fail(LibError(rv));
  if (c->ep->config.keepAlivePeriod.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(c->conn, c->ep->config.keepAlivePeriod.count());
  }
  if (Error err = SetUpTls(*c, c->ep->cred)) return Fail(err);
  std::lock_guard l(c->mu);
  // The client's first destination id too, for its repeated first packets.
  for (const std::string& k : {Key(scid), Key(hd.dcid)}) {
    c->cids.insert(k);
    c->ep->AddCid(k, c);
  }
  // Nothing is flushed here: the endpoint passes the client's first packet to OnPacket next, and
  // the answer goes out from there.
  return c;
}

// Feeds one datagram to the library under mu, then either ends the connection or flushes the
// replies. The accept queue has its own lock, which is taken only after mu is released.
void ConnImpl::OnPacket(const uint8_t* data, size_t len, const sockaddr_in& from) {
  bool announce = false;
  {
    std::lock_guard l(mu);
    if (dead) return;
    sockaddr_in peer = from;
    ngtcp2_path path = Path(local, peer);
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, Now());
    // The peer has closed. Its code and reason are stored before DieLocked, which would otherwise
    // fill in an empty CloseInfo, and no close is sent back.
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn, &ccerr);
      CloseInfo info;
      info.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      info.remote = true;
      info.code = ccerr.error_code;
      info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      closeInfo = info;
      DieLocked(
          Error::WithCause(fmt::format("{} error 0x{:x} (remote){}{}",
                                       info.application ? "Application" : "Transport", info.code,
                                       info.reason.empty() ? "" : ": ", info.reason),
                           ErrPeerClosed));
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      DieLocked(LibError(rv));
    } else if (rv == NGTCP2_ERR_CRYPTO) {
      const uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      // QUIC carries a TLS alert as 0x100 plus its number, so alert 40 becomes 0x128. The specific
      // error is stored after this call because CloseLocked does nothing once dead is set.
      CloseLocked(0x100u + alert, "", false);
      dead = Error::New(fmt::format("tls: handshake failed, alert {}", alert));
    } else if (rv != 0) {
      CloseLocked(NGTCP2_INTERNAL_ERROR, ngtcp2_strerror(rv), false);
      dead = LibError(rv);
    } else {
      // Many packets follow the handshake, but announced lets the protocol check and the hand-over
      // to the accept queue happen once.
      if (handshakeDone && !announced) {
        announced = true;
        if (!alpn.empty() && NegotiatedLocked().empty()) {
          // 0x178: the TLS alert "no application protocol" as a transport error.
          CloseLocked(0x178, "", false);
          dead = Error::New("tls: no application protocol");
        } else {
          announce = server;
        }
      }
      FlushLocked();
    }
    cv.notify_all();
  }
  if (announce) {
    Accepts& a = *ep->accepts;
    std::lock_guard l(a.mu);
    // Shutdown clears the flag and the queue under this same lock, so no connection can slip into
    // a queue already emptied.
    if (a.listening) {
      a.ready.push_back(shared_from_this());
      a.cv.notify_one();
    }
  }
}

// Runs on the endpoint's context with mu held. Setting a new time cancels the earlier wait, whose
// handler then sees an error and does nothing. The weak pointer keeps a pending timer from holding
// the connection alive.
void ConnImpl::SetTimer() {
  if (dead) return;
  const uint64_t e = expiry.load();
  armedAt = e;
  if (e == UINT64_MAX) {
    timer->cancel();
    return;
  }
  timer->expires_at(FromStamp(e));
  timer->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!ec && self) self->OnTimer();
  });
}

void ConnImpl::OnTimer() {
  std::lock_guard l(mu);
  if (dead) return;
  // Fired: the next flush sets it again.
  armedAt = UINT64_MAX;
  const int rv = ngtcp2_conn_handle_expiry(conn, Now());
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // Nothing to tell a peer that has gone quiet.
    DieLocked(rv == NGTCP2_ERR_IDLE_CLOSE ? ErrIdleTimeout : ErrHandshakeTimeout);
  } else if (rv != 0) {
    CloseLocked(NGTCP2_INTERNAL_ERROR, ngtcp2_strerror(rv), false);
    dead = LibError(rv);
  } else {
    FlushLocked();
  }
  cv.notify_all();
}

std::string ConnImpl::NegotiatedLocked() const {
  gnutls_datum_t d{};
  if (!tls || gnutls_alpn_get_selected_protocol(tls, &d) < 0) return "";
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

// Handlers are posted and not called, because mu is held here and they may want it. Each is moved
// out as it is posted, so it runs once.
void ConnImpl::WakeLocked() {
  if (onIncoming && (!incoming.empty() || dead)) {
    if (acceptTimer) acceptTimer->cancel();
    ep->Post([done = std::exchange(onIncoming, nullptr), err = dead] { done(err); });
  }
  for (auto& [id, s] : streams) {
    if (s.onReadable && (s.recvPos < s.recv.size() || s.fin || s.reset || dead)) {
      ep->Post(std::exchange(s.onReadable, nullptr));
    }
    if (s.onWritten) {
      Error err;
      // A write is finished once the library has taken its bytes, acknowledged or not. With
      // writtenAt 500 and submitted 300 the waiter stays unless the stream or connection has
      // failed; at 500 it gets an empty error, even on a dead connection.
      if (s.submitted < s.writtenAt) {
        err = dead ? dead : s.writeErr;
        if (!err) continue;
      }
      ep->Post([done = std::exchange(s.onWritten, nullptr), err] { done(err); });
    }
  }
}

// Sends packets until the library has nothing more to send or may not send more now, then works
// out when the timer is next due. The Wake guard runs on each return, so waiters also learn of a
// connection that died on the way.
void ConnImpl::FlushLocked() {
  struct Wake {
    ConnImpl* c;
    ~Wake() { c->WakeLocked(); }
  } wake{this};
  if (dead) return;
  std::array<uint8_t, 1500> buf;
  const size_t max = std::min(buf.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
  const uint64_t ts = Now();
  // Streams out of flow-control window during this flush. Without the set the loop would pick the
  // same one for ever.
  std::set<int64_t> blocked;
  for (;;) {
    StreamState* s = nullptr;
    for (auto& [id, st] : streams) {
      // A stream with no bytes left still qualifies while its end is unsent. If none does, sid
      // stays -1 and the packet carries only acknowledgements, window updates and the like.
      if (!blocked.contains(id) && !st.writeErr &&
          (st.submitted < st.end || (st.finQueued && !st.finSent))) {
        s = &st;
        break;
      }
    }
    std::array<ngtcp2_vec, 16> v;
    size_t n = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      // Collects what lies past submitted. With base 100, chunks of 50 and 80 bytes and submitted
      // 120, the first vector skips 20 and holds 30, the second holds 80, and covered reaches 230.
      uint64_t off = s->base, covered = s->submitted;
      for (const Chunk& ch : s->chunks) {
        const uint64_t chEnd = off + ch.bytes.size();
        if (chEnd > s->submitted && n < v.size()) {
          const size_t skip = s->submitted > off ? s->submitted - off : 0;
          // The library only reads what a vector points to.
          v[n].base = reinterpret_cast<uint8_t*>(const_cast<char*>(ch.bytes.data())) + skip;
          v[n].len = ch.bytes.size() - skip;
          covered = chEnd;
          n++;
        }
        off = chEnd;
      }
      // With more than 16 chunks waiting the vectors stop short of the end, and the stream must
      // not be marked finished yet.
      if (s->finQueued && covered == s->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    ngtcp2_pkt_info pi{};
    ngtcp2_path_storage ps;
    InitStorage(ps, local, remote);
    const ngtcp2_ssize nw = ngtcp2_conn_writev_stream(
        conn, &ps.path, &pi, buf.data(), max, &datalen, flags, sid, n ? v.data() : nullptr, n, ts);
    if (nw < 0) {
      if (s && nw == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked.insert(sid);
        continue;
      }
      if (s && (nw == NGTCP2_ERR_STREAM_SHUT_WR || nw == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // Only this stream is given up: writeErr keeps it from being picked again, and the loop
        // goes on with the others.
        s->writeErr = Error::WithCause("stream closed for writing", ErrStreamReset);
        continue;
      }
      if (nw == NGTCP2_ERR_IDLE_CLOSE) {
        DieLocked(ErrIdleTimeout);
      } else {
        CloseLocked(NGTCP2_INTERNAL_ERROR, ngtcp2_strerror(static_cast<int>(nw)), false);
        dead = LibError(static_cast<int>(nw));
      }
      return;
    }
    // A negative datalen means the packet had no room for this stream. A packet may also take only
    // part of the data, and then the end is not sent and is asked for again next time round.
    if (s && datalen >= 0) {
      s->submitted += static_cast<uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->submitted == s->end) s->finSent = true;
    }
    // Nothing to send, or congestion control holds it back. A later packet or the timer brings
    // another flush.
    if (nw == 0) break;
    ep->Send(remote, buf.data(), static_cast<size_t>(nw));
  }
  // Pacing depends on this time and can set the next expiry, so it comes before the expiry is
  // read.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  const uint64_t e = ngtcp2_conn_get_expiry(conn);
  expiry = e;
  // A timer that is due earlier is left alone. Armed for 100 with the expiry now at 150, it fires
  // at 100, finds nothing due, and the flush in OnTimer arms it for 150. Only an earlier expiry,
  // such as 80, needs it moved at once.
  if (e >= armedAt.load()) return;
  armedAt = e;
  // The timer is set only on the context's own thread; from another thread the work is posted, and
  // must then take mu itself.
  if (ep->io().get_executor().running_in_this_thread()) return SetTimer();
  ep->Post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard l(self->mu);
    self->SetTimer();
  });
}

// Tells the peer, then ends the connection whether or not a packet could be written. A second call
// does nothing, so the first reason stands.
void ConnImpl::CloseLocked(uint64_t code, std::string_view reason, bool application) {
  if (dead) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  const auto* r = reinterpret_cast<const uint8_t*>(reason.data());
  if (application) {
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, r, reason.size());
  } else {
    ngtcp2_connection_close_error_set_transport_error(&ccerr, code, r, reason.size());
  }
  std::array<uint8_t, 1500> buf;
  ngtcp2_pkt_info pi{};
  ngtcp2_path_storage ps;
  InitStorage(ps, local, remote);
  const ngtcp2_ssize nw = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(),
                                                             buf.size(), &ccerr, Now());
  if (nw > 0) ep->Send(remote, buf.data(), static_cast<size_t>(nw));
  closeInfo = CloseInfo{application, false, code, std::string(reason)};
  DieLocked(ErrClosed);
}

// Every ending passes through here. Setting dead first makes nested calls return and lets
// WakeLocked release all the waiters. From then on closeInfo is filled in too, if only with
// defaults.
void ConnImpl::DieLocked(Error err) {
  if (dead) return;
  dead = std::move(err);
  if (!closeInfo) closeInfo = CloseInfo{};
  for (const auto& k : cids) ep->RemoveCid(k);
  cids.clear();
  expiry = UINT64_MAX;
  cv.notify_all();
  WakeLocked();
  // This drops the endpoint's own reference, which may be the last but the caller's, so a caller
  // must hold one of its own until mu is released.
  ep->Remove(this);
}

}  // namespace platform::quic::detail
