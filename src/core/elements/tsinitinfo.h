// tavrin.kivreport.tsinitinfo: the init-info record of the test suite.
#pragma once
#include "element/element.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(jobid, "jobid")
KIV_SHARED_SYM(submitter, "submitter")
KIV_SHARED_SYM(user, "user")
KIV_SHARED_SYM(testbed, "testbed")
KIV_SHARED_SYM(release, "release")
KIV_SHARED_SYM(hosts, "hosts")
KIV_SHARED_SYM(brix, "brix")
KIV_SHARED_SYM(params, "params")
}  // namespace kiv::sym

namespace kiv {

/// Init-info of the test suite: job texts, hosts, product-family tree and parameters.
KIV_DECLARE_ELEMENT(TsInitInfo, Element);

}  // namespace kiv
