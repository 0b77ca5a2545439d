// The spec and look-ups of the test script.
#include "elements/testscript.h"

#include "element/lookups.h"

#include "elements/results/summary.h"
#include "elements/testscriptinitinfo.h"
#include "elements/testsuite.h"

namespace kiv {

namespace {

const TestScript &self(const Element &e) { return static_cast<const TestScript &>(e); }

/// An operation that looks up one element by a text id.
template <Element *(TestScript::*Get)(std::string_view) const> Value lookup(Element &e, CallArgs &a) {
    return element_value((self(e).*Get)(lookup_text(a[0])));
}

}  // namespace

const ClassSpec TestScript::spec{{
    .name = "TestScript",
    .module = "tavrin.kivreport.testscript",
    .base = &Element::spec,
    .doc = "A test script run as a job.",
    .tag = "testscript",
    .children = {{sym::initinfo, sym::starttime, sym::stoptime, sym::runtime, sym::commonSetup, sym::pretesthandlers,
                  sym::testcases, sym::commonVerify, sym::commonModify, sym::commonCleanup, sym::posttesthandlers,
                  sym::summary}},
    // Common sections are lists (at most one section each), as the writers walk them.
    .fields = {from_param(sym::logging, 1), stamp(sym::starttime), field(sym::stoptime, Value()),
               field(sym::runtime, Value()), child<TestScriptInitInfo>(sym::initinfo), field(sym::testcases, Value::list()),
               field(sym::commonSetup, Value::list()), field(sym::commonVerify, Value::list()),
               field(sym::commonModify, Value::list()), field(sym::commonCleanup, Value::list()),
               field(sym::pretesthandlers, Value::list()), field(sym::posttesthandlers, Value::list()),
               child<Summary>(sym::summary)},
    .params = {{param("logfilepath", TypeSpec::of(TypeTag::Text), {sym::initinfo, sym::logfile, sym::filepath}),
                param("logging_mode")}},
    // Called when the job run adopts the script.
    .keys = {{key("taskid").to({sym::initinfo, sym::taskid})}},
    .methods = {{.name = "get_testcase", .params = {param("tcid")}, .fn = &lookup<&TestScript::get_testcase>,
                 .doc = "The test case with that id, or None."},
                {.name = "get_testsegment", .params = {param("sectionid")}, .fn = &lookup<&TestScript::get_testsegment>,
                 .doc = "The common section with that id, or None."},
                {.name = "get_subtest", .params = {param("subtcid")}, .fn = &lookup<&TestScript::get_subtest>,
                 .doc = "The subtest with that id among the test cases, or None."},
                {.name = "get_infrahandler",
                 .params = {param("tag"), param("name")},
                 .fn = [](Element &e, CallArgs &a) {
                     return element_value(self(e).get_infrahandler(lookup_text(a[0]), lookup_text(a[1])));
                 },
                 .doc = "The script's handler section with that tag and name, or None."}},
    .context = {CtxKind::TestScript, {"stop_testscript"}, {{"testscript", {"stop_testscript"}}}},
}};

Element *TestScript::get_testcase(std::string_view tcid) const { return find_by(*this, sym::testcases, sym::tcid, tcid); }

Element *TestScript::get_testsegment(std::string_view sectionid) const {
    for (Sym s : {sym::commonSetup, sym::commonVerify, sym::commonModify, sym::commonCleanup}) {
        if (sym_name(s) != sectionid) continue;
        const Value *v = find(s);
        if (!v) return nullptr;
        if (v->is_element()) return v->as_element();
        if (v->is_list())
            for (const Value &item : v->as_list().items)
                if (item.is_element() && item.as_element()) return item.as_element();
        return nullptr;
    }
    return nullptr;
}

Element *TestScript::get_subtest(std::string_view subtcid) const {
    const Value *tcs = find(sym::testcases);
    if (!tcs || !tcs->is_list()) return nullptr;
    for (const Value &tc : tcs->as_list().items)
        if (tc.is_element() && tc.as_element())
            if (Element *st = find_by(*tc.as_element(), sym::subtests, sym::subtcid, subtcid)) return st;
    return nullptr;
}

Element *TestScript::get_infrahandler(std::string_view tag, std::string_view name) const {
    return find_handler(*this, {sym::pretesthandlers, sym::posttesthandlers}, tag, name);
}

}  // namespace kiv
