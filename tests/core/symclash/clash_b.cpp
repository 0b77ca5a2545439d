/*
 * Hands out sym::clash as clash_b.h provides it, through a function.
 */
#include "clash_b.h"

kiv::Sym clash_b() { return kiv::sym::clash; }
