// tavrin.kivreport.runinfo.device: the record of one command sent to a device.
#pragma once
#include "element/element.h"

namespace kiv {

/// Subcommand, device, connection library, command text, output log, optional notes and times of
/// one device command. Holders fill its fields directly.
KIV_DECLARE_ELEMENT(Device, Element);

}  // namespace kiv
