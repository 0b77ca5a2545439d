// Field names: a name declared in one source belongs to that source alone, and a name shared
// through headers has one text in the whole program.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string_view>

#include "element/symbol.h"

namespace kiv::sym {
KIV_SYM(probe, "probe_of_test_symbol")
}  // namespace kiv::sym

// In symbol_other_source.cpp, which declares a sym::probe of its own with another text.
std::string_view probe_text_of_other_source();

TEST(Symbol, ANameOfOneSourceKeepsItsOwnText) {
    EXPECT_EQ(kiv::sym_name(kiv::sym::probe), "probe_of_test_symbol");
    EXPECT_EQ(probe_text_of_other_source(), "probe_of_other_source");
}

// The probe library declares sym::clash in two headers with two texts, each included by one of its
// sources: loading it must stop the process, naming the field, rather than give one source the
// other's text.
TEST(SymbolDeathTest, ASharedNameWithTwoTextsIsRefusedWhenLoaded) {
    EXPECT_DEATH(dlopen(KIV_SYMCLASH_PROBE, RTLD_NOW), "sym::clash.*clash_(a|b).*clash_(a|b)");
}
