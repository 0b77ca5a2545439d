// tavrin.kivreport.testscript.testcluster: test groups and their identifiers.
#pragma once
#include "element/element.h"

namespace kiv {

/// The identifier of a test group: its name and its ids in the test-management service.
KIV_DECLARE_ELEMENT(TestClusterId, Element);

/// A group of subtests run together, with optional sections, a roll-up result held as text and
/// its own result counts. A holder assigns its fields; it has no setter.
KIV_DECLARE_ELEMENT(TestCluster, Element);

}  // namespace kiv
