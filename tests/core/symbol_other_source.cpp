// A second source that declares, for its own use, a field name whose C++ name test_symbol.cpp
// declares too, with another text.
#include <string_view>

#include "element/symbol.h"

namespace kiv::sym {
KIV_SYM(probe, "probe_of_other_source")
}  // namespace kiv::sym

std::string_view probe_text_of_other_source() { return kiv::sym_name(kiv::sym::probe); }
