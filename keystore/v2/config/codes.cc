/*
 * Copies the constant code table into the process-wide registry, entry by entry.
 */
#include "keystore/v2/config/codes.h"

#include <string>

#include "utils/error.h"

namespace keystore::v2::config {

void Init() {
  for (const CodeText& c : kCodeTexts) utils::RegErrCodeExistFatal(c.code, std::string(c.text));
}

}  // namespace keystore::v2::config
