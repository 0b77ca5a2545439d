// The field name sym::clash, as one of two headers that give it different texts.
#pragma once
#include "element/symbol.h"

namespace kiv::sym {
KIV_SHARED_SYM(clash, "clash_a")
}  // namespace kiv::sym
