// tavrin.kivreport.vanta.vantapost: the state of posting the run's result record to test management.
#pragma once
#include "element/element.h"

namespace kiv {

/// Status, command and (when the importer failed) error message of the post.
KIV_DECLARE_ELEMENT(VantaPost, Element);

}  // namespace kiv
