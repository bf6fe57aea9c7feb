/*
 * Pins down the store keys' exact bytes, the fixed errors' texts and distinctness, and what
 * start-up leaves in the shared settings.
 */
#include "quellnet/config/config.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace quellnet::config {
namespace {

TEST(ConfigTest, StoreKeysAreBigEndian) {
  // 3002 is 11 * 256 + 186, hence 0B BA at the end. The explicit length 8 is needed because the
  // literal starts with a zero byte, where a plain C string would end.
  EXPECT_EQ(DBKEY_broadcast_msg, std::string("\0\0\0\0\0\0\x0B\xBA", 8));
  EXPECT_EQ(DBKEY_broadcast_msg_clear, std::string("\0\0\0\0\0\0\x0B\xB9", 8));
  EXPECT_EQ(DBKEY_broadcast_msg_add, std::string("\0\0\0\0\0\0\x0B\xB8", 8));
  EXPECT_EQ(DBKEY_version, std::string("\0\0\0\0\0\0\x07\xD0", 8));
}

TEST(ConfigTest, ErrorsAreDistinctAndCarryTheirTexts) {
  const std::pair<const Error*, const char*> cases[] = {
      {&ERROR_send_to_sender, "need send back to sender"},
      {&ERROR_wait_msg_timeout, "wait message timeout"},
      {&ERROR_get_node_conn_fail, "get node conn fail"},
      {&ERROR_offline, "node offline"},
      {&ERROR_no_neighbor, "no neighbor"},
      {&ERROR_params_fail, "params fail"},
      {&Error_retry_over, "retry send error"},
  };
  for (const auto& [err, text] : cases) {
    EXPECT_EQ(err->Text(), text);
    for (const auto& [other, _] : cases) {
      // Compares addresses to skip only the entry itself, so two names sharing one error value
      // would still fail.
      if (other != err) {
        EXPECT_NE(*err, *other) << text;
      }
    }
  }
  // A value made from the same text is another error.
  EXPECT_NE(Error::New("node offline"), ERROR_offline);
}

TEST(ConfigTest, StartUpSetsTheProcessorCount) {
  // Clears the value set at load time, so that the check below shows Init's own work.
  CPUNUM = 0;
  EXPECT_FALSE(Init());
  EXPECT_EQ(CPUNUM.load(), static_cast<int>(std::thread::hardware_concurrency()));
  EXPECT_FALSE(IsSuperWhiteAddress.load());
  EXPECT_EQ(CLASS_router_err, "CLASS_router_err");
}

}  // namespace
}  // namespace quellnet::config
