// Filling and reading the id record that test cases and subtests share.
#include "elements/testscript/outcome_ids.h"

#include "elements/initinfo/id.h"
#include "elements/names.h"
#include "elements/testscript/holders.h"
#include "errors/errors.h"

namespace kiv {

void fill_id_record(Element &outcome, const Value &id, const char *key, const char *choice) {
    // Only a nil id is refused, as a start request refuses it; any other id is taken as it comes.
    if (id.is_none())
        throw ArgumentError(ArgErrorKind::TypeMismatch, {Value(TypeTag::Text), Value(type_of(id)), Value(key)});
    Element *ii = element_field(outcome, sym::initinfo);
    Element *rec = ii ? element_field(*ii, sym::id) : nullptr;
    if (!rec) return;
    rec->set_entry(sym::attrs, "name", id);
    rec->set(sym::idtypechoice, Value(choice));
    rec->set(sym::idtypevalue, id);
}

std::string outcome_id_text(const Element &outcome) {
    const Element *ii = element_field(outcome, sym::initinfo);
    const Value *name = ii ? id_record_name(*ii) : nullptr;
    return name ? safe_str(*name) : std::string();
}

}  // namespace kiv
