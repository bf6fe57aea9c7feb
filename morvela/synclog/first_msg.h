#pragma once

#include <string>

namespace morvela::synclog {

// The conversation keys (single chats and groups) whose first message has been handled in this
// run. Process-wide and thread-safe; keys are never removed.
bool FirstMsgContains(const std::string& key);
void FirstMsgAdd(const std::string& key);

}  // namespace morvela::synclog
