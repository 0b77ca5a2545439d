// The suite, infrastructure, handler and result elements natively: the declaration extensions they use
// (time spans, refused and converted values), counting, the logging-mode walk, the job run's list
// and the context traits the server reads from their specs.
#include <gtest/gtest.h>

#include "element_helpers.h"

#include <functional>

#include "element/element.h"
#include "elements/clean.h"
#include "elements/handlers.h"
#include "elements/infra.h"
#include "elements/initinfo.h"
#include "elements/names.h"
#include "elements/results/summary.h"
#include "elements/runinfo.h"
#include "elements/testscript.h"
#include "elements/testscript/result.h"
#include "elements/testscriptinitinfo.h"
#include "elements/testsuite.h"
#include "elements/testsuite/jobrun.h"
#include "errors/errors.h"
#include "server/context.h"
#include "value/clock.h"
#include "xml/writer.h"

using namespace kiv;
using kiv::test::compact;
using kiv::test::error_text;
using kiv::test::kw;

namespace {

/// Fixes the clock for one test.
struct FixedClock {
    explicit FixedClock(DateTime t) { set_fixed_time(t); }
    // Clearing the fixed time in the destructor means a test that leaves early, through a failed
    // ASSERT or an exception, still gives the real clock back to the tests that run after it.
    ~FixedClock() { set_fixed_time(std::nullopt); }
};

const DateTime kT0{2021, 6, 1, 12, 30, 45, 123456, {}};

// A span made from stamps that are not both date-times is none, never an error.
KIV_DECLARE_ELEMENT(OddTimes, Element);
// The span comes after both stamps because it is worked out from what those fields already hold.
// Here the start is a text, so there is nothing to subtract from the stop time.
const ClassSpec OddTimes::spec{{
    .name = "OddTimes",
    .module = "tests.suite",
    .base = &Element::spec,
    .fields = {field(sym::starttime, "not a time"), stamp(sym::stoptime), span(sym::runtime)},
}};

// An element whose logging mode cannot be read.
class Broken : public Element {
    // Throws on purpose, so that a walk up the parents meets an element that fails rather than one
    // that merely has no mode.
    KIV_ELEMENT(Broken, Element)
    Value get_logging_mode() const override { throw ElementError(ElementError::Kind::Value, "no mode"); }
};
const ClassSpec Broken::spec{{.name = "Broken", .module = "tests.suite", .base = &Element::spec}};

}  // namespace

// With the clock fixed, the start and stop stamps of a new element are the same instant, so the
// span is exactly zero. A moving clock could leave some microseconds between them.
TEST(SuiteElements, SpansAreTheDifferenceOfTheStampsMadeBefore) {
    FixedClock clock(kT0);
    Ref<KivHandler> h(new KivHandler());
    EXPECT_EQ(h->get(sym::runtime).repr(), "datetime.timedelta(0)");
    EXPECT_EQ(h->get(sym::tag).repr(), "'kivhandler'");
    Ref<InfraHandlerSection> s(new InfraHandlerSection());
    std::vector<std::string> order;
    for (const auto &[k, v] : s->own_fields()) order.push_back(sym_name(k));
    // The run time follows both stamps, even with the error field between them; a span placed
    // ahead of the stop time would have no stamp to read.
    EXPECT_EQ(order, (std::vector<std::string>{"tag", "name", "starttime", "error", "stoptime", "runtime", "runinfo",
                                               "initinfo"}));
    EXPECT_EQ(s->repr(), "InfraHandlerSection(tag='infrahandler', name='noname')");
    Ref<OddTimes> odd(new OddTimes());
    EXPECT_TRUE(odd->get(sym::runtime).is_none());
}

TEST(SuiteElements, AHandlersRunInfoIsMadeOnceAndKept) {
    Ref<KivHandler> h(new KivHandler());
    EXPECT_TRUE(h->get(sym::runinfo).is_none());
    Element &first = h->runinfo_record();
    // Changing the record is what gives the later comparisons their meaning: an untouched one
    // would look the same as a new one, and a record rebuilt on each call would go unnoticed.
    Dict comment;
    comment.set("comment", Value("first"));
    first.set_args(comment);
    EXPECT_EQ(&h->runinfo_record(), &first);
    EXPECT_EQ(compact(first), compact(h->runinfo_record()));
    Ref<RunInfo> fresh(new RunInfo());
    EXPECT_NE(compact(first), compact(*fresh));
    // From here the field no longer holds the first record, so the reference taken above is not
    // used again; the next call finds a text in its place and builds a new record.
    h->set(sym::runinfo, Value("not a record"));  // replaced around the setter: a new record again
    EXPECT_EQ(compact(h->runinfo_record()), compact(*fresh));
}

TEST(SuiteElements, CountersTakeIntegersAndDecimalTextOnly) {
    Ref<Summary> s(new Summary());
    // Each form a count may take: an integer, a decimal text with blanks around it, stored as 2,
    // and a boolean, stored as 1.
    s->set_args(kw({{"passed", Value(3)}, {"failed", Value(" 2 ")}, {"passx", Value(true)}}));
    EXPECT_EQ(s->get(sym::failed).repr(), "2");
    EXPECT_EQ(s->get(sym::passx).repr(), "1");
    std::string before = compact(*s);
    // The valid key for aborted travels with each refused value, so an unchanged summary shows
    // that the refusal came before anything was stored.
    for (Value bad : {Value("two"), Value(2.5), Value(), Value("")}) {
        std::string err = error_text([&] { s->set_args(kw({{"aborted", Value(1)}, {"unknown", bad}})); });
        // A text is of an allowed type: its refusal names what a count must be, and the text itself.
        const char *start = bad.is_text()
                                ? "TypeMismatchError('an integer of at most 64 bits or the decimal text of one', "
                                : "TypeMismatchError([<class 'str'>, <class 'int'>], ";
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the rest of the message varies with the value.
        EXPECT_EQ(err.rfind(start, 0), 0u) << err;
        EXPECT_EQ(compact(*s), before);
    }
    // The total is 3 passed + 2 failed + 1 passx = 6. For the rate passx counts as a success,
    // giving (3 + 1) * 100 / 6.
    EXPECT_EQ(s->total().as_int(), 6);
    EXPECT_DOUBLE_EQ(s->success_rate(), 400.0 / 6);
    EXPECT_TRUE(s->count("errored"));
    EXPECT_FALSE(s->count("pass"));  // only the nine result values are counted
    EXPECT_FALSE(s->count("total"));
    EXPECT_EQ(s->get(sym::errored).repr(), "1");
    EXPECT_EQ(s->item("total")->repr(), "7");
    EXPECT_FALSE(s->item("weight"));
    s->set(sym::skipped, Value("junk"));  // assigned around the setter: adds nothing, breaks nothing
    EXPECT_EQ(s->total().as_int(), 7);
    // Counting over the unreadable text starts again from zero, so skipped becomes 1 and the total
    // goes from 7 to 8.
    EXPECT_TRUE(s->count("skipped"));
    EXPECT_EQ(s->get(sym::skipped).repr(), "1");

    xml::Output out;
    xml::CompactWriter w(out);
    // The summary writes only the counters, the total and the rate, so the caller has to open and
    // close the element around them. The rate is now 4 successes out of 8, or 50.0.
    w.start_element("jobSummary", {});
    s->generate_resultsonly_dom(w);
    w.end_element();
    EXPECT_EQ(out.take(),
              "<jobSummary><aborted>0</aborted><passed>3</passed><passx>1</passx><failed>2</failed><blocked>0</blocked>"
              "<skipped>1</skipped><errored>1</errored><unknown>0</unknown><never_ran>0</never_ran><total>8</total>"
              "<success_rate>50.0</success_rate></jobSummary>");
}

TEST(SuiteElements, LogFileChecksSlicesAndPathsWhereverItIsFilled) {
    Ref<InitInfo> ii(new InitInfo());
    // The pointer is taken before any call and read again at the end, which works because nested
    // keys fill the held log file in place instead of putting another in the field.
    Element *lf = ii->get(sym::logfile).as_element();
    std::string before = compact(*ii);
    for (auto bad : {kw({{"begin", Value("12abc")}}), kw({{"size", Value()}}), kw({{"filepath", Value()}})}) {
        // A valid name goes along with each bad log file; were keys applied one by one, it would
        // show up in the holder's text.
        Dict args = kw({{"name", Value("n")}});
        args.set("logfile", Value(Ref<Dict>(new Dict(bad))));
        EXPECT_NE(error_text([&] { ii->set_args(args); }), "");
        EXPECT_EQ(compact(*ii), before);  // nested refusals leave the holder unchanged too
    }
    // Begin is accepted as decimal text, size keeps its default of -1, and only the last part of
    // the path is written out, so /l/a.log appears as a.log.
    ii->set_args(
        kw({{"logfile", Value(Ref<Dict>(new Dict(kw({{"begin", Value("7")}, {"filepath", Value("/l/a.log")}}))))}}));
    EXPECT_EQ(compact(*lf), "<logfile begin=\"7\" size=\"-1\">a.log</logfile>");
}

// The mode is looked up through the parents. With no parent, or with only a failing one, the
// answer falls back to a single file; a failing parent does not end the walk, so the grandparent's
// mode is found behind it.
TEST(SuiteElements, LogFileAsksItsParentsPastFailingOnes) {
    Ref<LogFile> lf(new LogFile());
    EXPECT_EQ(lf->get_logging_mode().as_int(), int64_t(LoggingMode::SingleFile));
    Ref<Broken> broken(new Broken());
    Ref<Element> grand(new Element());
    grand->set(sym::logging, Value(int64_t(LoggingMode::FilePerTestcase)));
    lf->set_parent(broken.get());
    EXPECT_EQ(lf->get_logging_mode().as_int(), int64_t(LoggingMode::SingleFile));
    broken->set_parent(grand.get());
    EXPECT_EQ(lf->get_logging_mode().as_int(), int64_t(LoggingMode::FilePerTestcase));
}

// An empty list counts as closed. After that only the last entry decides, and it is asked whether
// it has stopped.
TEST(SuiteElements, JobRunListsFirstAndHandsOnTaskIds) {
    Ref<JobRun> j(new JobRun());
    EXPECT_TRUE(j->is_last_testscript_closed());
    Ref<TestScript> ts(new TestScript({Value("/l/s.log"), Value(1)}));
    j->add_testscript(element_value(ts.get()), Value("task-1"));
    EXPECT_EQ(ts->get(sym::initinfo).as_element()->get(sym::taskid).repr(), "'task-1'");
    EXPECT_FALSE(j->is_last_testscript_closed());
    ts->stop();
    EXPECT_TRUE(j->is_last_testscript_closed());
    // The integer is appended first and fails when the task id is handed to it, so it stays in the
    // list as the last entry, and the next closed check fails on it as well.
    EXPECT_EQ(error_text([&] { j->add_testscript(Value(5), Value("t")); }), "'int' object has no attribute 'set_args'");
    EXPECT_EQ(j->get(sym::testscripts).as_list().items.size(), 2u);  // listed before the task id failed
    EXPECT_EQ(error_text([&] { j->is_last_testscript_closed(); }), "'int' object has no attribute 'isstopped'");
}

TEST(SuiteElements, ContainersHoldTheirJobRunAndSummaries) {
    Ref<TestSuite> suite(new TestSuite());
    EXPECT_TRUE(suite->get(sym::jobrun).as_element()->class_spec().is_a(JobRun::spec));
    EXPECT_TRUE(suite->get(sym::summary).as_element()->class_spec().is_a(Summary::spec));
    Ref<Clean> clean(new Clean({Value("")}));
    EXPECT_EQ(clean->get(sym::tag).repr(), "''");  // a clean section keeps the tag it is given
    EXPECT_EQ(compact(*clean->get(sym::result).as_element()), "<result mode=\"auto\" />");
}

TEST(SuiteElements, ContextTraitsOfTheSuiteLevelClasses) {
    using namespace kiv::server;
    // The reference keeps each element alive for the whole loop, while the look-ups below are
    // handed values made from its raw pointer.
    struct Case {
        Ref<Element> e;
        CtxKind kind;
        const char *module, *tag, *stop;
    };
    // The infrastructure section takes its tag from its first argument, so one class can stand
    // under several tags. Its stop request is therefore found by tag, with the method name in
    // lower case: pretestHandler gives stop_pretesthandler.
    std::vector<Case> cases = {
        {Ref<Element>(new JobRun()), CtxKind::JobRun, "tavrin.kivreport.testsuite.jobrun", "jobrun", "stop_jobrun"},
        {Ref<Element>(new Clean()), CtxKind::Clean, "tavrin.kivreport.clean", "clean", "stop_clean"},
        {Ref<Element>(new KivHandler()), CtxKind::KivHandler, "tavrin.kivreport.handlers", "kivhandler",
         "stop_kivhandler"},
        {Ref<Element>(new InfraHandlerSection({Value("pretestHandler")})), CtxKind::InfraHandlerSection,
         "tavrin.kivreport.handlers", "pretestHandler", "stop_pretesthandler"},
    };
    for (Case &c : cases) {
        EXPECT_EQ(context_kind(element_value(c.e.get())), c.kind) << c.tag;
        EXPECT_EQ(kind_module(c.kind), c.module);
        EXPECT_EQ(context_tag(element_value(c.e.get())), c.tag);
        auto stop = stop_request_of_tag(c.tag);
        // An ASSERT, because the next line dereferences the result; an unknown tag ends the test
        // here instead of reading an empty one.
        ASSERT_TRUE(stop) << c.tag;
        EXPECT_EQ(stop->method, c.stop);
    }
    EXPECT_TRUE(is_leaf_kind(CtxKind::Clean));
}
