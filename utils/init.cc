#include "utils/init.h"

#include "platform/log/console_logger.h"
#include "utils/error.h"
#include "utils/multihash.h"

namespace utils {

void Init() {
  RegisterBaseErrorCodes();
  InitMultihashTables();
  platform::log::LogBuildDefaultConsole();
  AddBlake2Rows();
}

}  // namespace utils
