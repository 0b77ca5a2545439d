// Fields made on first access: an untouched container or child writes the XML it always wrote, every
// way of reaching it makes it once, its identity stays across reads, and no element ever shares it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "element_helpers.h"
#include "elements/clean.h"
#include "elements/handlers.h"
#include "elements/infra.h"
#include "elements/initinfo.h"
#include "elements/names.h"
#include "elements/runinfo.h"
#include "elements/testscript.h"
#include "elements/testscript/commonsubsegment.h"
#include "elements/testscript/result.h"
#include "elements/testscript/subtestoutcome.h"
#include "elements/testscript/testoutcome.h"
#include "elements/testscript/testsegment.h"
#include "elements/testscript/teststage.h"
#include "elements/testsuite.h"
#include "elements/testsuite/jobrun.h"
#include "elements/toplevel/kivreport_top.h"
#include "elements/toplevel/plainlist.h"
#include "value/clock.h"

using namespace kiv;
using kiv::test::compact;
using kiv::test::dv;
using kiv::test::kw;

namespace {

struct Made {
    const char *name;
    std::function<Element *()> make;
};

const std::vector<Made> &classes() {
    static const std::vector<Made> table = {
        {"RunInfo", [] { return new RunInfo(); }},
        {"Result", [] { return new Result(); }},
        {"LogFile", [] { return new LogFile(); }},
        {"ErrorType", [] { return new ErrorType(); }},
        {"InitInfo", [] { return new InitInfo(); }},
        {"TestStage", [] { return new TestStage(); }},
        {"TestSegment", [] { return new TestSegment(Args{Value("body")}); }},
        {"CommonSubSegment", [] { return new CommonSubSegment(); }},
        {"TestOutcome", [] { return new TestOutcome(Args{Value("tc1")}); }},
        {"SubTestOutcome", [] { return new SubTestOutcome(Args{Value("sub1")}); }},
        {"TestScript",
         [] {
             return new TestScript(Args{Value("/logs/run.log"), Value(1)});
         }},
        {"InfraHandlerSection", [] { return new InfraHandlerSection(); }},
        {"Clean", [] { return new Clean(); }},
        {"JobRun", [] { return new JobRun(); }},
        {"KivReport", [] { return new KivReport(); }},
    };
    return table;
}

class Deferred : public ::testing::TestWithParam<Made> {
protected:
    void SetUp() override { set_fixed_time(DateTime{2024, 5, 1, 8, 0, 0, 250000}); }
    void TearDown() override { set_fixed_time(std::nullopt); }
    Ref<Element> fresh() const { return Ref<Element>(GetParam().make()); }
};

/// Reads every field of `e` and of the elements below it, as `vars()` from Python would.
void touch_all(Element &e, int depth = 0) {
    ASSERT_LT(depth, 50);
    for (const auto &[s, v] : e.own_fields())
        if (v.is_element() && v.as_element()) touch_all(*v.as_element(), depth + 1);
}

}  // namespace

TEST_P(Deferred, UntouchedWritesWhatAMadeElementWrites) {
    Ref<Element> untouched = fresh(), made = fresh();
    std::string before = compact(*untouched);
    touch_all(*made);
    EXPECT_EQ(compact(*made), before);
    // Writing made nothing, and what another element made did not reach the shared stand-ins.
    EXPECT_EQ(compact(*untouched), before);
    EXPECT_EQ(compact(*fresh()), before);
}

TEST_P(Deferred, FieldOrderAndValuesMatchAMadeElement) {
    Ref<Element> a = fresh(), b = fresh();
    touch_all(*b);
    std::vector<std::string> order_a, order_b;
    for (const auto &[s, v] : a->own_fields())
        order_a.push_back(sym_name(s) + "=" + safe_str(v.is_element() ? Value() : v));
    for (const auto &[s, v] : b->own_fields())
        order_b.push_back(sym_name(s) + "=" + safe_str(v.is_element() ? Value() : v));
    EXPECT_EQ(order_a, order_b);
}

TEST_P(Deferred, ContainersAndChildrenAreTheElementsOwnAndStable) {
    Ref<Element> a = fresh(), b = fresh();
    for (const auto &[s, v] : a->own_fields()) {
        SCOPED_TRACE(sym_name(s));
        const Value *again = a->own(s);
        const Value *other = b->own(s);
        ASSERT_TRUE(again && other);
        switch (v.kind()) {
        case Kind::List:
            EXPECT_EQ(&again->as_list(), &v.as_list());
            EXPECT_NE(&other->as_list(), &v.as_list());
            break;
        case Kind::Dict:
            EXPECT_EQ(&again->as_dict(), &v.as_dict());
            EXPECT_NE(&other->as_dict(), &v.as_dict());
            break;
        case Kind::Element:
            EXPECT_EQ(again->as_element(), v.as_element());
            EXPECT_NE(other->as_element(), v.as_element());
            break;
        default: break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, Deferred, ::testing::ValuesIn(classes()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DeferredPaths, EachPathMakesTheFieldOnceAndOnlyForItsElement) {
    // Every path that reaches an untouched field, and how the field then reads.
    struct Path {
        const char *name;
        std::function<void(TestStage &)> go;
        std::function<void(TestStage &)> expect;
    };
    const std::vector<Path> paths = {
        {"own, for change", [](TestStage &s) { s.own(sym::teststages)->as_list().items.push_back(Value("x")); },
         [](TestStage &s) { EXPECT_EQ(s.own(sym::teststages)->repr(), "['x']"); }},
        {"own_dict", [](TestStage &s) { s.own_dict(sym::extra).set("k", Value(1)); },
         [](TestStage &s) { EXPECT_EQ(s.own(sym::extra)->repr(), "{'k': 1}"); }},
        {"set_args into a nested record",
         [](TestStage &s) {
             s.set_args(kw({{"runinfo", dv({{"comment", Value("c1")}, {"diag", Value("d1")}})}}));
         },
         [](TestStage &s) {
             Element *ri = s.own(sym::runinfo)->as_element();
             EXPECT_EQ(compact(*ri), "<runinfo><diag>d1</diag><comment>c1</comment></runinfo>");
         }},
        {"set_args appending a record",
         [](TestStage &s) {
             s.set_args(kw({{"runinfo", dv({{"userField", dv({{"name", Value("n")}})}})}}));
         },
         [](TestStage &s) {
             Element *ri = s.own(sym::runinfo)->as_element();
             EXPECT_EQ(ri->own(sym::userfields)->as_list().items.size(), 1u);
         }},
        {"nested step",
         [](TestStage &s) {
             s.add_teststage(kw({{"id", Value("n1")}, {"name", Value("N")}}));
         },
         [](TestStage &s) {
             EXPECT_EQ(s.own(sym::teststages)->as_list().items.size(), 1u);
             EXPECT_NE(s.get_teststage(Value("n1")), nullptr);
         }},
        {"assignment replaces without making", [](TestStage &s) { s.set(sym::runinfo, Value(7)); },
         [](TestStage &s) { EXPECT_EQ(s.own(sym::runinfo)->repr(), "7"); }},
        {"removal", [](TestStage &s) { EXPECT_TRUE(s.erase(sym::teststages)); },
         [](TestStage &s) {
             EXPECT_EQ(s.own(sym::teststages), nullptr);
             EXPECT_FALSE(s.erase(sym::teststages));
         }},
    };
    set_fixed_time(DateTime{2024, 5, 1, 8, 0, 0, 0});
    const std::string fresh_xml = compact(*Ref<TestStage>(new TestStage()));
    for (const Path &p : paths) {
        SCOPED_TRACE(p.name);
        Ref<TestStage> s(new TestStage()), sibling(new TestStage());
        p.go(*s);
        p.expect(*s);
        // Made once: a second read gives the same object.
        if (const Value *v = s->own(sym::runinfo); v && v->is_element()) {
            EXPECT_EQ(s->own(sym::runinfo)->as_element(), v->as_element());
        }
        EXPECT_EQ(compact(*sibling), fresh_xml);
        EXPECT_EQ(compact(*Ref<TestStage>(new TestStage())), fresh_xml);
    }
    set_fixed_time(std::nullopt);
}

TEST(DeferredPaths, WritingLeavesFieldsUntouchedUntilARead) {
    Ref<TestStage> s(new TestStage());
    const Value *peeked = s->peek(sym::runinfo);
    ASSERT_TRUE(peeked && peeked->is_element());
    Element *standin = peeked->as_element();
    Ref<TestStage> other(new TestStage());
    // Untouched, two steps show the same stand-in; the writer does not make a record of its own.
    EXPECT_EQ(other->peek(sym::runinfo)->as_element(), standin);
    compact(*s);
    EXPECT_EQ(s->peek(sym::runinfo)->as_element(), standin);
    // A read makes the step's own record, which the writer then uses.
    Element *own = s->own(sym::runinfo)->as_element();
    EXPECT_NE(own, standin);
    EXPECT_EQ(s->peek(sym::runinfo)->as_element(), own);
    own->set_args(kw({{"comment", Value("mine")}}));
    EXPECT_NE(compact(*s).find("<comment>mine</comment>"), std::string::npos);
    EXPECT_EQ(compact(*other).find("mine"), std::string::npos);
}

TEST(DeferredPaths, AnAttributeSetToItsDefaultKeepsTheSharedDictionaryOnlyForAnIdenticalValue) {
    struct Case {
        const char *name;
        std::function<Element *()> make;
        Dict kw;
        bool shared;  // the attributes stay the shared default
        const char *attrs;  // how they read afterwards
    };
    auto result = [] { return new Result(); };
    auto logfile = [] { return new LogFile(); };
    const std::vector<Case> cases = {
        {"result, default mode", result, kw({{"value", Value("passed")}, {"mode", Value("auto")}}), true,
         "{'mode': 'auto'}"},
        {"result, other mode", result, kw({{"value", Value("passed")}, {"mode", Value("manual")}}), false,
         "{'mode': 'manual'}"},
        {"result, mode of none", result, kw({{"value", Value("passed")}, {"mode", Value()}}), false, "{'mode': None}"},
        {"slice, default begin", logfile, kw({{"begin", Value(0)}}), true, "{'begin': 0, 'size': -1}"},
        {"slice, both default", logfile, kw({{"begin", Value(0)}, {"size", Value(-1)}}), true,
         "{'begin': 0, 'size': -1}"},
        {"slice, begin as a boolean", logfile, kw({{"begin", Value(false)}}), false, "{'begin': False, 'size': -1}"},
        {"slice, begin as text", logfile, kw({{"begin", Value("0")}}), false, "{'begin': '0', 'size': -1}"},
        {"slice, other size", logfile, kw({{"size", Value(12)}}), false, "{'begin': 0, 'size': 12}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // `standin` is never read or written, so its attributes stay the shared default.
        Ref<Element> e(c.make()), untouched(c.make()), standin(c.make());
        const Dict *shared = &standin->peek(sym::attrs)->as_dict();
        std::string fresh_xml = compact(*untouched);
        e->set_args(c.kw);
        EXPECT_EQ(&e->peek(sym::attrs)->as_dict() == shared, c.shared);
        EXPECT_EQ(e->own(sym::attrs)->repr(), c.attrs);
        // Reading made the element's own dictionary, which the writer then writes.
        EXPECT_NE(&e->peek(sym::attrs)->as_dict(), shared);
        // The XML is what an element whose attributes were made before the call writes.
        Ref<Element> eager(c.make());
        eager->own(sym::attrs);
        eager->set_args(c.kw);
        EXPECT_EQ(compact(*e), compact(*eager));
        EXPECT_EQ(eager->own(sym::attrs)->repr(), c.attrs);
        EXPECT_EQ(compact(*untouched), fresh_xml);
        EXPECT_EQ(standin->peek(sym::attrs)->repr(), Ref<Element>(c.make())->own(sym::attrs)->repr());
    }
}

TEST(DeferredPaths, MakingAFieldOnAReadMovesNoOtherField) {
    // A reader (the queries walk) holds pointers to several fields while it reads more of them.
    Ref<TestStage> s(new TestStage());
    s->set(sym::name, Value("n"));
    std::vector<std::pair<Sym, const Value *>> held;
    for (Sym f : {sym::name, sym::starttime, sym::stoptime, sym::id, sym::index}) held.emplace_back(f, s->find(f));
    const std::string before = s->find(sym::starttime)->repr();
    for (Sym f : {sym::runinfo, sym::teststages, sym::extra, sym::result, sym::xref, sym::logfile}) {
        SCOPED_TRACE(sym_name(f));
        ASSERT_NE(s->find(f), nullptr);  // made now
        for (const auto &[g, p] : held) EXPECT_EQ(s->find(g), p) << sym_name(g);
    }
    EXPECT_EQ(held[1].second->repr(), before);
}

TEST(DeferredPaths, AnUntouchedFieldStoresNothingAndAReadMovesNoValueItHolds) {
    // Each read makes one more field while the reader holds every field read so far, those made
    // by earlier reads included; the table stores a value only for what was made.
    for (const Made &c : classes()) {
        SCOPED_TRACE(c.name);
        Ref<Element> e(c.make());
        const Element::Fields &f = e->stored_fields();
        std::vector<Sym> untouched;
        std::vector<std::tuple<Sym, const Value *, std::string>> held;
        for (size_t i = 0; i < f.size(); ++i) {
            const Sym s = f.sym_at(i);
            if (f.deferred(i)) untouched.push_back(s);
            else if (s != sym::parent) held.emplace_back(s, e->find(s), e->find(s)->repr());
        }
        const size_t stored = f.stored();
        EXPECT_LE(stored + untouched.size(), f.size());
        for (size_t n = 0; n < untouched.size(); ++n) {
            const Value *v = e->find(untouched[n]);
            ASSERT_NE(v, nullptr);
            held.emplace_back(untouched[n], v, v->repr());
            for (const auto &[s, p, repr] : held) {
                EXPECT_EQ(e->find(s), p) << sym_name(s);
                EXPECT_EQ(p->repr(), repr) << sym_name(s);  // read through the pointer: the sanitizer checks it
            }
            EXPECT_EQ(f.stored(), stored + n + 1);
        }
        // The next write may move them; they read the same after it.
        e->set(intern("after_the_reads"), Value(1));
        for (const auto &[s, p, repr] : held) EXPECT_EQ(e->find(s)->repr(), repr) << sym_name(s);
    }
}

TEST(DeferredPaths, KeywordsHandedOnMakeOnlyTheRecordsThatReadThem) {
    // A test case hands every keyword value on to its init-info and run-info; a run-info that reads
    // none of them is left unmade, and the XML is what a test case whose run-info was made writes.
    struct Case {
        const char *name;
        Dict kw;
        bool made;  // the run-info is the test case's own afterwards
        const char *runinfo;  // how the run-info writes
    };
    const std::vector<Case> cases = {
        {"no run-info key", kw({{"name", Value("N")}, {"description", Value("d")}}), false, "<runinfo />"},
        {"a comment", kw({{"name", Value("N")}, {"comment", Value("c1")}}), true,
         "<runinfo><comment>c1</comment></runinfo>"},
        {"a user field", kw({{"userField", dv({{"name", Value("u")}})}}), true,
         "<runinfo><userField name=\"u\" /></runinfo>"},
    };
    set_fixed_time(DateTime{2024, 5, 1, 8, 0, 0, 0});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ref<TestOutcome> tc(new TestOutcome(Args{Value("tc1")})), eager(new TestOutcome(Args{Value("tc1")}));
        eager->own(sym::runinfo);
        tc->set_args(c.kw);
        eager->set_args(c.kw);
        const FieldTable &t = tc->stored_fields();
        EXPECT_EQ(t.deferred(t.index_of(sym::runinfo)), !c.made);
        const std::string xml = compact(*tc);
        EXPECT_EQ(xml, compact(*eager));
        EXPECT_NE(xml.find(c.runinfo), std::string::npos) << xml;
    }
    // A value that the run-info refuses is still refused, and nothing changes.
    Ref<TestOutcome> tc(new TestOutcome(Args{Value("tc1")}));
    const std::string before = compact(*tc);
    EXPECT_THROW(tc->set_args(kw({{"name", Value("N")}, {"pause", Value(5)}})), ArgumentError);
    const FieldTable &t = tc->stored_fields();
    EXPECT_TRUE(t.deferred(t.index_of(sym::runinfo)));
    EXPECT_EQ(compact(*tc), before);
    set_fixed_time(std::nullopt);
}
