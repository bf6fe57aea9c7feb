#pragma once

#include <string_view>

namespace morvela::improto {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUTF8(std::string_view s);

}  // namespace morvela::improto
