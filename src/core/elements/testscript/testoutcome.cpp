// The test-case element: its spec, its subtests and its three lists of handler sections.
#include "elements/testscript/testoutcome.h"

#include "elements/names.h"
#include "elements/testscript/basetestoutcome.h"
#include "elements/testscript/outcome_ids.h"
#include "elements/testscript/subtestoutcome.h"

// Field names that only this file uses.
namespace kiv::sym {
// Keeps the subtests of a test case and sends handler look-ups to one of three lists, chosen by
// tag. A new subtest is checked, built and filled before it is appended, so a throw on the way
// leaves the list as it was. Look-ups compare `subtcid`, which the subtest's constructor filled,
// through an index that is kept between calls.
KIV_SYM(pretestcasehandlers, "pretestcasehandlers")
KIV_SYM(posttestcasehandlers, "posttestcasehandlers")
}  // namespace kiv::sym

namespace kiv {

namespace {

// The cast is unchecked: `e` must be a TestOutcome, as it is for the method rows of this class's
// own spec.
TestOutcome &self(Element &e) { return static_cast<TestOutcome &>(e); }

const ArgDefs &add_subtest_defs() {
    static const ArgDefs defs{arg("subtcid", TypeTag::Text).mandatory(), arg("variance", TypeTag::Text),
                              arg("name", TypeTag::Text), arg("xref", TypeTag::Dict), arg("id", TypeTag::Dict)};
    return defs;
}

}  // namespace

// The id is stored twice: from_param puts parameter 0 into `tcid`, and init writes it into the id
// record, which repr reads. A change to one does not reach the other.
const ClassSpec TestOutcome::spec{{
    .name = "TestOutcome",
    .module = "tavrin.kivreport.testscript.testoutcome",
    .base = &BaseTestOutcome::spec,
    .doc = "One test case of a test script.",
    .tag = "testcase",
    .children = {{sym::pretestcasehandlers, sym::starttime, sym::initinfo, sym::runinfo, sym::setup, sym::test,
                  sym::sections, sym::subtests, sym::cleanup, sym::result, sym::testoutcomehandlers, sym::stoptime,
                  sym::runtime, sym::posttestcasehandlers, sym::kivhandlers, sym::pause}},
    .fields = {field(sym::pretestcasehandlers, Value::list()), field(sym::subtests, Value::list()),
               field(sym::posttestcasehandlers, Value::list()), from_param(sym::tcid, 0)},
    .params = {{param("tcid")}},
    .init_kw = InitKw::SetArgs,
    .init = [](Element &e, Args &a) { fill_id_record(e, a.pos.at(0), "tcid", "tc"); },
    .methods = {{.name = "get_subtest",
                 .params = {param("id")},
                 .fn = [](Element &e, CallArgs &a) { return element_value(self(e).get_subtest(a[0])); },
                 .doc = "The first subtest made for that id, or None.",
                 .returns = "SubTestOutcome | None"},
                {.name = "add_subtest",
                 .takes_kwargs = true,
                 .fn = [](Element &e, CallArgs &a) { return element_value(self(e).add_subtest(a.kw)); },
                 .doc = "Adds a subtest for `subtcid` built from the keyword values and returns it.",
                 .returns = "SubTestOutcome"},
                {.name = "is_last_subtest_closed",
                 .fn = [](Element &e, CallArgs &) { return Value(self(e).is_last_subtest_closed()); },
                 .doc = "Whether the newest subtest is stopped (True without any).",
                 .returns = "bool"}},
    .properties = outcome_properties(),
    .context = {CtxKind::TestOutcome, {"stop_testcase"}, {{"testcase", {"stop_testcase"}}}},
}};

Element *TestOutcome::add_subtest(const Dict &kw) {
    // Must come first: it refuses a missing or nil `subtcid`, and the next line dereferences the
    // entry without a test.
    check_add_args(add_subtest_defs(), kw, "subtcid");
    Args args{*kw.find("subtcid")};
    Ref<SubTestOutcome> st(new SubTestOutcome(std::move(args)));
    // The subtest is not linked yet, so if a value is refused here, it goes with `st` and the test
    // case never shows it.
    st->set_args(kw);
    append_item(*this, sym::subtests, st.get());
    return st.get();
}

// The index slot is filled on first need, hence the mutable member in a const method. Up to 16
// subtests are compared one by one without an index. With ids "a", "b", "a", a look-up of "a"
// gives the first item.
Held<Element> TestOutcome::get_subtest(const Value &id) const {
    return IdIndex::find(subtests_index_, find(sym::subtests), id, {sym::subtcid});
}

bool TestOutcome::is_last_subtest_closed() const {
    const Value *l = find(sym::subtests);
    // A missing field, a value that is not a list and an empty list all count as closed.
    if (!l || !l->is_list() || l->as_list().items.empty()) return true;
    const Value &last = l->as_list().items.back();
    // An item that is not an element counts as still open, and the test before `&&` keeps
    // as_element from being called on it.
    return last.is_element() && last.as_element()->isstopped();
}

Held<Element> TestOutcome::find_infrahandler(const Value &tag, const Value &name) const {
    // Tested first because as_text needs a text; any other tag finds nothing.
    if (!tag.is_text()) return nullptr;
    const std::string &t = tag.as_text();
    // Tags match exactly, capital H included, although the field names are all lower case.
    if (t == "pretestcaseHandler") return handler_in(sym::pretestcasehandlers, name);
    if (t == "posttestcaseHandler") return handler_in(sym::posttestcasehandlers, name);
    if (t == "testoutcomeHandler") return handler_in(sym::testoutcomehandlers, name);
    return nullptr;
}

std::string TestOutcome::repr() const { return "Testcase(id=" + outcome_id_text(*this) + ")"; }

}  // namespace kiv
