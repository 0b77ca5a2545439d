// The test-script elements natively: look-ups by id through the holders' indexes over long lists,
// a rolled-back addition, id changes, and the step nesting cap.
#include <gtest/gtest.h>

#include "element_helpers.h"

#include <string>

#include "elements/names.h"
#include "elements/testscript.h"
#include "elements/testscript/testoutcome.h"
#include "elements/testscript/testsegment.h"
#include "elements/testscript/teststage.h"
#include "errors/errors.h"

using namespace kiv;
using kiv::test::kw;

namespace {

Ref<TestScript> new_script() { return Ref<TestScript>(new TestScript(Args{Value("/logs/s.log"), Value(1)})); }

}  // namespace

TEST(TestScriptIndex, EveryTestCaseOfALongScriptIsFoundAndTheFirstAddedWins) {
    Ref<TestScript> script = new_script();
    constexpr int n = 5000;
    std::vector<Element *> cases;
    // The id carries the position, so `cases[i]` is the expected answer for "tc" plus i in the
    // look-ups below.
    for (int i = 0; i < n; ++i) cases.push_back(script->add_testcase(kw({{"tcid", Value("tc" + std::to_string(i))}})));
    // A second "tc7" is accepted as a new element, but the look-up must go on giving `cases[7]`,
    // which was added before it.
    Element *dup = script->add_testcase(kw({{"tcid", Value("tc7")}}));
    for (int i = 0; i < n; i += 97) EXPECT_EQ(script->get_testcase(Value("tc" + std::to_string(i))), cases[i]);
    EXPECT_EQ(script->get_testcase(Value("tc7")), cases[7]);
    EXPECT_NE(dup, cases[7]);
    EXPECT_EQ(script->get_testcase(Value("missing")), nullptr);
    // An int is no match for a text id: 7 must give null, neither "tc7" nor an exception.
    EXPECT_EQ(script->get_testcase(Value(7)), nullptr);
}

TEST(TestScriptIndex, ARolledBackAdditionIsGoneAndARetryWorks) {
    Ref<TestScript> script = new_script();
    for (int i = 0; i < 100; ++i) script->add_testcase(kw({{"tcid", Value("tc" + std::to_string(i))}}));
    Element *late = script->add_testcase(kw({{"tcid", Value("late")}}));
    // Looking up "late" before it is taken back makes the holder answer for the id once, so an
    // entry left behind in its index would show up below.
    ASSERT_EQ(script->get_testcase(Value("late")), late);
    Held<Element> tc3 = script->get_testcase(Value("tc3"));
    EXPECT_FALSE(take_back(*script, sym::testcases, tc3.get()));  // not the last one
    EXPECT_TRUE(take_back(*script, sym::testcases, late));
    EXPECT_EQ(script->get_testcase(Value("late")), nullptr);
    Element *again = script->add_testcase(kw({{"tcid", Value("late")}}));
    EXPECT_EQ(script->get_testcase(Value("late")), again);
    // 100 cases, plus "late", minus "late", plus the retry makes 101; it also shows that the
    // refused take-back of "tc3" removed nothing.
    EXPECT_EQ(script->get(sym::testcases).as_list().items.size(), 101u);
}

TEST(TestScriptIndex, AFailedAddLeavesNothing) {
    Ref<TestScript> script = new_script();
    EXPECT_THROW(script->add_testcase(kw({{"tcid", Value()}})), ArgumentError);
    // Here the id is good and the dict given as `result` is refused, so the failure must not leave
    // the case in the list.
    EXPECT_THROW(script->add_testcase(kw({{"tcid", Value("t")}, {"result", Value::dict()}})), ArgumentError);
    EXPECT_TRUE(script->get(sym::testcases).as_list().items.empty());
}

// Both segments hold the same 40 ids, so an answer that came from the wrong holder would differ
// from the pointers in `steps`.
TEST(StepIndex, LookUpFollowsIdChangesAcrossHolders) {
    Ref<TestSegment> a(new TestSegment(Args{Value("a")})), b(new TestSegment(Args{Value("b")}));
    std::vector<Element *> steps;
    for (int i = 0; i < 40; ++i) {
        steps.push_back(a->add_teststage(kw({{"id", Value("s" + std::to_string(i))}, {"name", Value("n")}})));
        b->add_teststage(kw({{"id", Value("s" + std::to_string(i))}, {"name", Value("n")}}));
    }
    ASSERT_EQ(a->get_teststage(Value("s30")), steps[30]);
    ASSERT_NE(b->get_teststage(Value("s30")), nullptr);
    // The id changes on the step itself, not through its holder, yet the holder's next look-up
    // must know the new id and have dropped the old one.
    steps[30]->set_args(kw({{"id", Value("moved")}}));
    EXPECT_EQ(a->get_teststage(Value("moved")), steps[30]);
    EXPECT_EQ(a->get_teststage(Value("s30")), nullptr);
    EXPECT_NE(b->get_teststage(Value("s30")), nullptr);  // the other holder is untouched
    // Now positions 2 and 35 of the list both have the id "s2"; the earlier step must win,
    // although the later one received the id last.
    steps[35]->set_args(kw({{"id", Value("s2")}}));
    EXPECT_EQ(a->get_teststage(Value("s2")), steps[2]);
}

TEST(StepNesting, TheCapRefusesOneLevelMoreAndAddsNothing) {
    Ref<TestSegment> section(new TestSegment(Args{Value("sec")}));
    auto *cur = static_cast<TestStage *>(section->add_teststage(kw({{"id", Value("d1")}, {"name", Value("n")}})));
    // "d1" sits at depth 1 and each pass goes one level deeper, so the loop ends exactly at the
    // cap.
    for (int d = 2; d <= kMaxStepDepth; ++d)
        cur = cur->add_teststage(kw({{"id", Value("d" + std::to_string(d))}, {"name", Value("n")}}));
    EXPECT_EQ(cur->depth(), kMaxStepDepth);
    // A plain try block is used because the kind of the error is checked as well as its type.
    try {
        cur->add_teststage(kw({{"id", Value("x")}, {"name", Value("n")}}));
        FAIL() << "a step past the cap was added";
    } catch (const ElementError &e) {
        EXPECT_EQ(e.kind(), ElementError::Kind::Recursion);
    }
    EXPECT_TRUE(cur->get(sym::teststages).as_list().items.empty());
}
