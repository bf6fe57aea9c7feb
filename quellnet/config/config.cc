/*
 * Defines the shared values that need run-time construction: the processor count, the fixed errors
 * and the store keys. Init sets the count again and then returns the logger set-up's result.
 */
#include "quellnet/config/config.h"

#include <thread>

#include "quellnet/engine/log.h"
#include "utils/bytes.h"

namespace quellnet::config {

namespace {
// hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps at least one
// slot.
int Processors() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }
}  // namespace

// Holds the processor count from load time on, so that readers before Init see it too.
std::atomic<int> CPUNUM{Processors()};
std::atomic<bool> IsSuperWhiteAddress{false};

const Error ERROR_send_to_sender = Error::New("need send back to sender");
const Error ERROR_wait_msg_timeout = Error::New("wait message timeout");
const Error ERROR_get_node_conn_fail = Error::New("get node conn fail");
const Error ERROR_offline = Error::New("node offline");
const Error ERROR_no_neighbor = Error::New("no neighbor");
const Error ERROR_params_fail = Error::New("params fail");
const Error Error_retry_over = Error::New("retry send error");

// Big-endian makes the keys sort bytewise in numeric order: 3000 ends in 0B B8, 3001 in 0B B9.
const std::string DBKEY_version = utils::Uint64ToBytesByBigEndian(2000);
const std::string DBKEY_broadcast_msg_add = utils::Uint64ToBytesByBigEndian(3000);
const std::string DBKEY_broadcast_msg_clear = utils::Uint64ToBytesByBigEndian(3001);
const std::string DBKEY_broadcast_msg = utils::Uint64ToBytesByBigEndian(3002);

Error Init() {
  CPUNUM = Processors();
  return engine::GlobalInit("console", "", "debug", 1);
}

}  // namespace quellnet::config
