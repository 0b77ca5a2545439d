// The id record of test cases and subtests, which both fill the same way.
#pragma once
#include <string>

#include "element/element.h"

namespace kiv {

/// Refuses a nil id (as the argument error of a wrong type), then writes it into the init-info's id
/// record: its `attrs` name and `idtypevalue`, and `idtypechoice` = `choice`.
void fill_id_record(Element &outcome, const Value &id, const char *key, const char *choice);
/// The text form of the name in the init-info's id record ("" when there is none).
std::string outcome_id_text(const Element &outcome);

}  // namespace kiv
