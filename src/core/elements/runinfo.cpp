// The spec of the run-info record.
#include "elements/runinfo.h"

#include "elements/toplevel/plainlist.h"

namespace kiv {

const ClassSpec RunInfo::spec{{
    .name = "RunInfo",
    .module = "tavrin.kivreport.runinfo",
    .base = &Element::spec,
    .doc = "Run-info of sections, test cases and their kin.",
    .tag = "runinfo",
    .fields = {field(sym::userfields, Value::list()), field(sym::aborts, Value::list()), field(sym::pauses, Value::list()),
               field(sym::errors, Value::list()), child<PlainList>(sym::diags, {Value("diag")}),
               child<PlainList>(sym::comments, {Value("comment")})},
    // Each key appends a record; a request's whole dictionary comes here, other keys are ignored.
    .keys = {{key("abort").append({sym::aborts}), key("pause").append({sym::pauses}),
              key("userField").append({sym::userfields}),
              key("comment").append({sym::comments, sym::items}, maker<PlainList>({Value("comment")})),
              key("diag").append({sym::diags, sym::items}, maker<PlainList>({Value("diag")})),
              key("error").append({sym::errors})}},
}};

}  // namespace kiv
