/*
 * Hands out the sym::clash that clash_a.h declares, through a function.
 */
#include "clash_a.h"

kiv::Sym clash_a() { return kiv::sym::clash; }
