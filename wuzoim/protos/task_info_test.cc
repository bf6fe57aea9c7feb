/*
 * Runs a table of byte examples for the log, replication and receipt records through CheckWire,
 * each row giving a type, input bytes and the expected error or re-encoding, with "=" for
 * unchanged input.
 */
#include <gtest/gtest.h>

#include "wuzoim/protos/wire_case.h"

namespace wuzoim::protos {
namespace {

// The tag 80 80 80 80 40 is 2^34; dropping the three wire type bits leaves 2^31, which as a signed
// 32-bit field number is -2147483648. In 12 01 80 the packed block ends inside a number, and that
// is an error even though more input follows.
const WireCase kTaskInfoCases[] = {
    // Log
    {"protos.Log", "", "", ""},
    {"protos.Log", "08 C2 05 18 05 22 02 7B 7D 28 E8 07", "", "="},
    {"protos.Log", "10 FF FF FF FF FF FF FF FF FF 01", "", "="},
    {"protos.Log", "22 00", "", ""},
    {"protos.Log", "08 01 08 02", "", "08 02"},
    {"protos.Log", "08 01 38 2A 22 01 61", "", "08 01 22 01 61 38 2A"},
    {"protos.Log", "3B 08 01 3C", "", "="},
    {"protos.Log", "3E", "proto: illegal wireType 6"},
    {"protos.Log", "20", "proto: wrong wireType = 0 for field Data"},
    {"protos.Log", "0C", "proto: Log: wiretype end group for non-group"},
    {"protos.Log", "00", "proto: Log: illegal tag 0 (wire type 0)"},
    {"protos.Log", "02", "proto: Log: illegal tag 0 (wire type 2)"},
    {"protos.Log", "80 80 80 80 40", "proto: Log: illegal tag -2147483648 (wire type 0)"},
    {"protos.Log", "22 05 61 62 63", "unexpected EOF"},
    {"protos.Log", "22 FF FF FF FF FF FF FF FF FF FF", "proto: integer overflow"},
    {"protos.Log", "08", "unexpected EOF"},
    // The replication records
    {"protos.RequireMissLogMsg", "08 03 12 0C 01 02 FF FF FF FF FF FF FF FF FF 01", "", "="},
    {"protos.RequireMissLogMsg", "10 05 10 07", "", "12 02 05 07"},
    {"protos.RequireMissLogMsg", "12 02 05 07", "", "="},
    {"protos.RequireMissLogMsg", "12 01 80 08 01", "unexpected EOF"},
    {"protos.RequireMissLogMsg", "12 00", "", ""},
    {"protos.RequireMissLogMsg", "15", "proto: wrong wireType = 5 for field Indexes"},
    {"protos.TaskList", "0A 00 0A 01 61", "", "="},
    {"protos.TransferLogMsg", "1A 00", "", "="},
    {"protos.TransferLogMsg", "1A 02 08 01 1A 02 18 02", "", "1A 04 08 01 18 02"},
    {"protos.TransferLogMsg", "18 00", "proto: wrong wireType = 0 for field Log"},
    {"protos.ReceiptInfo", "0A 00 0A 01 00", "proto: TaskReceipt: illegal tag 0 (wire type 0)"},
    {"protos.DeleteSendTaskMsgList", "0A 02 08 01 0A 00", "", "="},
    {"protos.ClusterRoundInfo", "10 00", "proto: wrong wireType = 0 for field Master"},
    {"protos.TaskReceipt", "1A 01 61 0A 00", "proto: wrong wireType = 2 for field ClusterID"},
    {"protos.ForwardMsg", "20 C2 05 12 00", "", "20 C2 05"},
};

// Accepted rows also fix what is rewritten: a repeated single field keeps its last value, empty
// bytes are dropped, and unknown fields move behind the known ones, as with 38 2A in a Log.
TEST(TaskInfoWire, ByteExamples) {
  for (const auto& c : kTaskInfoCases) CheckWire(c);
}

}  // namespace
}  // namespace wuzoim::protos
