// Texts whose conversions do not fit their arguments. Built with one of the REFUSE_ macros the
// file must not compile (scripts/test builds each such target and expects the check's error);
// built without, as part of the format's test, it holds the fitting forms and compiles.

#include <string>

#include "platform/format/printf.h"

namespace platform::format::printf_refused {

std::string DecimalGivenText(const std::string& name) {
#ifdef REFUSE_D_GIVEN_TEXT
  return Sprintf("peer %d", name);
#else
  return Sprintf("peer %s", name);
#endif
}

std::string TextGivenNumber(double elapsed) {
#ifdef REFUSE_S_GIVEN_NUMBER
  return Sprintf("timeout %s", elapsed);
#else
  return Sprintf("timeout %f", elapsed);
#endif
}

}  // namespace platform::format::printf_refused
