// The spec and look-ups of the test script.
#include "elements/testscript.h"

#include <optional>

#include "element/lookups.h"
#include "elements/names.h"
#include "elements/results/summary.h"
#include "elements/testscript/testoutcome.h"
#include "elements/testscript/testsegment.h"
#include "elements/testscriptinitinfo.h"
#include "elements/testsuite.h"

// Field names that only this file uses.
namespace kiv::sym {
// Holds a test script's test cases, common sections and handler lists as element fields, and finds
// or adds entries in them. The script-facing methods in the spec are thin wrappers that cast the
// element, call the matching member function and wrap the result as a value. Each adder checks its
// arguments first, builds the new element, appends it to the list field and returns it. The
// look-ups read those same fields, so an added entry can be found from then on.
KIV_SYM(pretesthandlers, "pretesthandlers")
KIV_SYM(posttesthandlers, "posttesthandlers")
}  // namespace kiv::sym

namespace kiv {

namespace {

// The cast is unchecked, so this is only for functions bound in this spec, where the element is a
// `TestScript`.
TestScript &self(Element &e) { return static_cast<TestScript &>(e); }

/// An operation that looks up one element by an id.
template <Held<Element> (TestScript::*Get)(const Value &) const> Value lookup(Element &e, CallArgs &a) {
    // The getter is a template argument, so each look-up method gets a plain function of its own
    // for the spec. It reads `a[0]`, so the method must declare its id as the first parameter.
    return element_value((self(e).*Get)(a[0]));
}

// Marking `tcid` mandatory is what lets `add_testcase` dereference the result of its search for
// that key.
const ArgDefs &add_testcase_defs() {
    static const ArgDefs defs{arg("tcid", TypeTag::Text).mandatory()};
    return defs;
}

}  // namespace

// `children` sets an order apart from that of `fields`: `pretesthandlers` stands between
// `commonSetup` and `testcases` there, and `logging` is not in it at all. The `logfilepath`
// parameter is not a field of the script; its path leads through `initinfo` and `logfile` to
// `filepath`.
const ClassSpec TestScript::spec{
    {
        .name = "TestScript",
        .module = "tavrin.kivreport.testscript",
        .base = &Element::spec,
        .doc = "A test script run as a job.",
        .tag = "testscript",
        .children = {{sym::initinfo, sym::starttime, sym::stoptime, sym::runtime, sym::commonSetup,
                      sym::pretesthandlers, sym::testcases, sym::commonVerify, sym::commonModify, sym::commonCleanup,
                      sym::posttesthandlers, sym::summary}},
        // Common sections are lists (at most one section each), as the writers walk them.
        .fields = {from_param(sym::logging, 1), stamp(sym::starttime), field(sym::stoptime, Value()),
                   field(sym::runtime, Value()), child<TestScriptInitInfo>(sym::initinfo),
                   field(sym::testcases, Value::list()), field(sym::commonSetup, Value::list()),
                   field(sym::commonVerify, Value::list()), field(sym::commonModify, Value::list()),
                   field(sym::commonCleanup, Value::list()), field(sym::pretesthandlers, Value::list()),
                   field(sym::posttesthandlers, Value::list()), child<Summary>(sym::summary)},
        .params = {{param("logfilepath", TypeSpec::of(TypeTag::Text), {sym::initinfo, sym::logfile, sym::filepath}),
                    param("logging_mode")}},
        // Called when the job run adopts the script.
        .keys = {{key("taskid").to({sym::initinfo, sym::taskid})}},
        .methods = {{.name = "get_testcase",
                     .params = {param("tcid")},
                     .fn = &lookup<&TestScript::get_testcase>,
                     .doc = "The first test case made for that id, or None.",
                     .returns = "TestOutcome | None"},
                    {.name = "add_testcase",
                     .takes_kwargs = true,
                     .fn = [](Element &e, CallArgs &a) { return element_value(self(e).add_testcase(a.kw)); },
                     .doc = "Adds a test case for `tcid` built from the other keyword values and returns it.",
                     .returns = "TestOutcome"},
                    {.name = "get_testsegment",
                     .params = {param("sectionid")},
                     .fn = &lookup<&TestScript::get_testsegment>,
                     .doc = "The common section with that id, or None.",
                     .returns = "TestSegment | None"},
                    {.name = "add_testsegment",
                     .takes_kwargs = true,
                     .fn = [](Element &e, CallArgs &a) { return element_value(self(e).add_testsegment(a.kw)); },
                     .doc = "Makes the common section named by `sectionid` and returns it; None for another id or "
                            "a common section that exists already.",
                     .returns = "TestSegment | None"},
                    {.name = "get_subtest",
                     .params = {param("subtcid")},
                     .fn = &lookup<&TestScript::get_subtest>,
                     .doc = "The subtest with that id among the test cases, or None.",
                     .returns = "SubTestOutcome | None"},
                    {.name = "get_infrahandler",
                     .params = {param("tag"), param("name")},
                     .fn =
                         [](Element &e, CallArgs &a) {
                             return element_value(self(e).get_infrahandler(lookup_text(a[0]), lookup_text(a[1])));
                         },
                     .doc = "The script's handler section with that tag and name, or None."}},
        .context = {CtxKind::TestScript, {"stop_testscript"}, {{"testscript", {"stop_testscript"}}}},
    }};

// A section's id is the name of the field that holds it, so "commonSetup" leads to
// `sym::commonSetup`. Any other id gives nullopt, which keeps callers from reaching fields such as
// `testcases` this way.
std::optional<Sym> TestScript::common_section_field(const Value &id) {
    for (Sym s : {sym::commonSetup, sym::commonVerify, sym::commonModify, sym::commonCleanup})
        if (text_equals_id(sym_name(s), id)) return s;
    return std::nullopt;
}

// The present value of the `testcases` field is handed over with every look-up, beside the index
// that this script keeps and the name of the id field to compare.
Held<Element> TestScript::get_testcase(const Value &tcid) const {
    return IdIndex::find(testcases_index_, find(sym::testcases), tcid, {sym::tcid});
}

// An id that is already in use is not refused: the new case is appended as well, while
// `get_testcase` goes on giving the first.
Element *TestScript::add_testcase(const Dict &kw) {
    check_add_args(add_testcase_defs(), kw, "tcid");
    Args args;
    // The id moves from the keywords to the first position: `tcid` "t1" with one other key becomes
    // one positional argument and one keyword. It is erased from the copy so that the constructor
    // does not get it twice.
    args.pos.push_back(*kw.find("tcid"));
    args.kw = kw;
    args.kw.erase("tcid");
    Ref<TestOutcome> tc(new TestOutcome(std::move(args)));
    // `tc` gives up its reference on return, so the pointer handed back relies on the list to keep
    // the case alive.
    append_item(*this, sym::testcases, tc.get());
    return tc.get();
}

// Gives the first element found in the section's field, so an empty list, or one with no elements
// in it, counts as no section.
Held<Element> TestScript::get_testsegment(const Value &sectionid) const {
    std::optional<Sym> s = common_section_field(sectionid);
    const Value *v = s ? find(*s) : nullptr;
    if (!v) return nullptr;
    // The field may also hold a section directly instead of a list.
    if (v->is_element()) return v->as_element();
    if (v->is_list())
        for (const Value &item : v->as_list().items)
            if (item.is_element()) return item.as_element();
    return nullptr;
}

Element *TestScript::add_testsegment(const Dict &kw) {
    check_add_args(add_section_defs(), kw, "sectionid");
    // Valid only after the argument check above, since the search result is dereferenced without a
    // test.
    const Value &id = *kw.find("sectionid");
    std::optional<Sym> s = common_section_field(id);
    // This test keeps each common section list at one section: a second "commonSetup" gives null
    // and leaves the first untouched. It must come before the section is made and appended.
    if (!s || get_testsegment(id)) return nullptr;
    Ref<TestSegment> section = make_section(id, kw);
    append_item(*this, *s, section.get());
    return section.get();
}

// Asks the test cases in list order and stops at the first hit; list items that are not a
// `TestOutcome` are passed over.
Held<Element> TestScript::get_subtest(const Value &subtcid) const {
    const Value *tcs = find(sym::testcases);
    if (!tcs || !tcs->is_list()) return nullptr;
    // Each test case's look-up may run code that changes the list of test cases or drops the case.
    for (const Value &tc : held_items(tcs->as_list()))
        if (tc.is_element())
            if (auto *outcome = dynamic_cast<TestOutcome *>(tc.as_element()))
                if (Held<Element> st = outcome->get_subtest(subtcid)) return st;
    return nullptr;
}

// Both handler lists are searched, so the caller need not know whether the handler runs before or
// after the tests.
Held<Element> TestScript::get_infrahandler(std::string_view tag, std::string_view name) const {
    return find_handler(*this, {sym::pretesthandlers, sym::posttesthandlers}, tag, name);
}

}  // namespace kiv
