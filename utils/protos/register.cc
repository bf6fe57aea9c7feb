/*
 * Runs the two records' registration steps in a fixed order, each record's types before its file.
 */
#include "utils/protos/register.h"

#include "utils/protos/error.rec.h"
#include "utils/protos/net_result.rec.h"

namespace utils::protos {

void RegisterRecords() {
  RegisterTypesError();
  RegisterFileError();
  RegisterTypesNetResult();
  RegisterFileNetResult();
}

}  // namespace utils::protos
