// The spec of the run-info record: markers become records (user fields, the abort, pauses).
#include "elements/runinfo.h"

#include "elements/infra.h"
#include "elements/names.h"
#include "elements/runinfo/abort.h"
#include "elements/runinfo/userfield.h"
#include "elements/toplevel/plainlist.h"

namespace kiv {

namespace {

/// The one abort record: made by the first abort, updated by the next ones (its time stays).
void record_abort(Element &e, const Value &given) {
    const Value *cur = e.find(sym::abort);
    Element *a = cur && cur->is_element() ? cur->as_element() : nullptr;
    Ref<Element> made;
    if (!a) a = (made = Ref<Element>(new Abort())).get();
    a->set_args(given.is_dict() ? given.as_dict() : Dict());
    if (made) e.set(sym::abort, element_value(a));
}

/// Ends the latest pause that is open (started and not stopped); nothing when none is.
void end_pause(Element &e, const Value &) {
    const Value *l = e.find(sym::pauses);
    if (!l || !l->is_list()) return;
    const auto &items = l->as_list().items;
    for (size_t i = items.size(); i-- > 0;) {
        Element *p = items[i].is_element() ? items[i].as_element() : nullptr;
        if (p && p->isstarted() && !p->isstopped()) {
            p->stop();
            return;
        }
    }
}

}  // namespace

const ClassSpec RunInfo::spec{{
    .name = "RunInfo",
    .module = "tavrin.kivreport.runinfo",
    .base = &Element::spec,
    .doc = "Run-info of sections, test cases and their kin: user fields, the abort, pauses, errors, "
           "diagnostics and comments.",
    .tag = "runinfo",
    .fields = {field(sym::userfields, Value::list()), field(sym::abort, Value()), field(sym::pauses, Value::list()),
               field(sym::errors, Value::list()), child<PlainList>(sym::diags, {Value("diag")}),
               child<PlainList>(sym::comments, {Value("comment")})},
    // A request's whole dictionary comes here, other keys are ignored. The markers' dictionaries are
    // checked by the records they become before anything is recorded.
    .keys = {{key("userField", TypeTag::Dict).append_new({sym::userfields}, maker<UserField>(), true),
              key("abort", TypeTag::Dict).calls(&record_abort),
              key("pause", TypeTag::Dict).append_new({sym::pauses}, maker<Pause>(), true),
              key("unpause", {TypeTag::Int, TypeTag::Text}).calls(&end_pause),
              key("comment", {TypeTag::Text, TypeTag::Int, TypeTag::Real})
                  .append({sym::comments, sym::items}, maker<PlainList>({Value("comment")})),
              key("diag", TypeTag::Text).append({sym::diags, sym::items}, maker<PlainList>({Value("diag")})),
              key("error", {TypeTag::Text, TypeTag::Dict}).append({sym::errors})}},
}};

}  // namespace kiv
