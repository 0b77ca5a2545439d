// The specs of the handler elements.
#include "elements/handlers.h"

#include "elements/infra.h"
#include "elements/names.h"
#include "elements/runinfo.h"

namespace kiv {

namespace {

/// An init step that puts `fallback` in field `s` when the constructor left it empty or nil.
template <Sym S> void default_when_empty(Element &e, const char *fallback) {
    // The test is truthiness, so a zero or false given by the caller gives way to the fallback
    // just as nil, empty text or a missing field does.
    const Value *v = e.own(S);
    if (!v || !v->truthy()) e.set(S, Value(fallback));
}

}  // namespace

// The tag parameter defaults to nil and is copied into the field before the init step looks at it,
// so a handler made without a tag, or with an empty one, ends up as "kivhandler", while any other
// tag stays. The runinfo field starts as nil instead of a child record; runinfo_record fills it on
// first use.
const ClassSpec KivHandler::spec{{
    .name = "KivHandler",
    .module = "tavrin.kivreport.handlers",
    .base = &Element::spec,
    .doc = "A handler of a test case, subtest or section: procedure, condition, run-info and times.",
    .fields = {from_param(sym::tag, 0), stamp(sym::starttime), field(sym::name, ""), field(sym::condition, ""),
               field(sym::runinfo, Value()), stamp(sym::stoptime), span(sym::runtime)},
    .params = {{param("tag", Value())}},
    .init = [](Element &e, Args &) { default_when_empty<sym::tag>(e, "kivhandler"); },
    .keys = {{key("name", TypeTag::Text), key("condition", TypeTag::Text)}},
    .context = {CtxKind::KivHandler, {"stop_kivhandler"}, {{"kivhandler", {"stop_kivhandler"}}}},
}};

// Gives the run-info record, making one on demand. A field that holds nil, a text or an element of
// another class is overwritten with a new record, so whatever stood there is lost; a RunInfo, or a
// class derived from it, is returned as it is.
Element &KivHandler::runinfo_record() {
    if (const Value *v = find(sym::runinfo); v && v->is_element() && v->as_element())
        if (v->as_element()->class_spec().is_a(RunInfo::spec)) return *v->as_element();
    // The caller gets a plain reference and no ownership: the record is kept by the value stored
    // in the field, so the reference must not be used after runinfo is set to something else.
    auto *record = new RunInfo();
    set(sym::runinfo, element_value(record));
    return *record;
}

// Unlike KivHandler, a section has its RunInfo as a child field from the start. The context table
// pairs each handler kind with its own stop operation, such as "setupHandler" with
// "stop_setuphandler", so the spelling of a kind matters.
const ClassSpec InfraHandlerSection::spec{{
    .name = "InfraHandlerSection",
    .module = "tavrin.kivreport.handlers",
    .base = &Element::spec,
    .doc = "A handler section: a timed context with a name, run-info and a log slice; its tag is its kind.",
    .fields = {from_param(sym::tag, 0), from_param(sym::name, 1), stamp(sym::starttime), field(sym::error, Value()),
               stamp(sym::stoptime), span(sym::runtime), child<RunInfo>(sym::runinfo),
               child<InfraHandlerInitInfo>(sym::initinfo)},
    .params = {{param("tag", Value()), param("name", Value())}},
    .init =
        [](Element &e, Args &) {
            // Both parameters default to nil and are filled in separately: a section made with
            // only the tag "setupHandler" keeps that tag and is named "noname".
            default_when_empty<sym::tag>(e, "infrahandler");
            default_when_empty<sym::name>(e, "noname");
        },
    .context = {CtxKind::InfraHandlerSection,
                {"_stop_infrahandlersection", true},
                {{"setupHandler", {"stop_setuphandler"}},
                 {"prerunHandler", {"stop_prerunhandler"}},
                 {"postrunHandler", {"stop_postrunhandler"}},
                 {"reportHandler", {"stop_reporthandler"}},
                 {"pretestHandler", {"stop_pretesthandler"}},
                 {"posttestHandler", {"stop_posttesthandler"}},
                 {"pretestcaseHandler", {"stop_pretestcasehandler"}},
                 {"posttestcaseHandler", {"stop_posttestcasehandler"}},
                 {"testoutcomeHandler", {"stop_testoutcomehandler"}}}},
}};

// A field that is not there is shown as None instead of failing.
std::string InfraHandlerSection::repr() const {
    // Each field is found as it is written: the text form of one may run code that changes the other.
    const Value *tag = find(sym::tag);
    std::string out = "InfraHandlerSection(tag='" + (tag ? safe_str(*tag) : std::string("None")) + "', name='";
    const Value *name = find(sym::name);
    return out + (name ? safe_str(*name) : std::string("None")) + "')";
}

// The LogFile child is given no arguments, so it keeps its own default tag "logfile".
const ClassSpec InfraHandlerInitInfo::spec{{
    .name = "InfraHandlerInitInfo",
    .module = "tavrin.kivreport.handlers",
    .base = &Element::spec,
    .doc = "Init-info of a handler section: its log-file pointer.",
    .tag = "initinfo",
    .fields = {child<LogFile>(sym::logfile)},
    .params = {{param("tag", Value())}},  // accepted; the tag is always "initinfo"
}};

}  // namespace kiv
