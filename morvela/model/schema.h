#pragma once

#include <string>

#include "platform/sql/sql.h"

namespace morvela::model {

// Runs the statements of a schema file (statements end with ";" at the end of a line; lines
// starting with "--" are comments).
platform::error::Error ApplySchema(platform::sql::Session& db, const std::string& path);

}  // namespace morvela::model
