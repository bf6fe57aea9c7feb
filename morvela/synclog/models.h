#pragma once

#include <memory>

#include "morvela/conf/config.h"

namespace morvela::synclog {

// The database models of the import, built once by NewModel before any mode runs and only read
// afterwards: the 14 MySQL row models (whose row cache lives in Redis) and the 2 MongoDB message
// models, each held through its interface.
struct models {};

extern models ModelSvc;

// Builds every model into ModelSvc. A model that cannot be built (the row cache's Redis does not
// answer, the MongoDB URI does not parse or its server does not answer) stops the program with
// the abnormal-stop report and exit status 1. MySQL is not contacted here: it is reached on the
// first query.
void NewModel(const conf::Config& c);

}  // namespace morvela::synclog
