// tavrin.kivreport.initinfo.id: identity of a test case or subtest.
#pragma once
#include "element/element.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(idtypechoice, "idtypechoice")
KIV_SHARED_SYM(idtypevalue, "idtypevalue")
KIV_SHARED_SYM(variance, "variance")
}  // namespace kiv::sym

namespace kiv {

/// Identity of a test case or subtest: its id in `attrs["name"]`, the kind and value of the id.
KIV_DECLARE_ELEMENT(Id, Element);

}  // namespace kiv
