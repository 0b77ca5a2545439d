// Methods that need an optional package, and the test-management setters of the recording area on a
// server whose test-management package is available: where their keys land in the tree.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "element_helpers.h"
#include "elements/names.h"
#include "elements/results/summary.h"
#include "elements/testscript/basetestoutcome.h"
#include "elements/vanta.h"
#include "errors/errors.h"
#include "server/recording.h"
#include "server/runner.h"

using namespace kiv;
using namespace kiv::server;
using kiv::test::dv;

namespace {

// An empty handler in the shape the rows take; the tests look the rows up but never call them, so
// it needs no effect.
void nothing(Runner &, Dict &) {}

// One row needs nothing and one needs the package, so a single add shows both outcomes. The table
// is a function-local static: it is built on the first call and the reference stays valid,
// whatever a registry keeps of it.
const MethodTable &optional_rows() {
    static const MethodTable table = {
        method<&nothing>("always").doc("Needs nothing."),
        method<&nothing>("with_test_management").needs(Needs::TestManagement).doc("Needs the package."),
    };
    return table;
}

/// Sets the test-management package's availability for one test and restores it afterwards.
class TestManagement : public ::testing::Test {
protected:
    // A derived fixture with its own SetUp must call this before it changes the availability.
    // Otherwise TearDown puts back the wrong value: false if this never ran, the changed value if
    // it ran too late.
    void SetUp() override { was_ = available(Needs::TestManagement); }
    // GoogleTest runs this after a failed assertion too, so a test that ends early does not pass
    // its setting on to later tests in the same process.
    void TearDown() override { set_available(Needs::TestManagement, was_); }

private:
    bool was_ = false;
};

}  // namespace

TEST_F(TestManagement, RowsThatNeedThePackageAreRegisteredOnlyWhileItIsAvailable) {
    set_available(Needs::TestManagement, false);
    Registry without;
    without.add(optional_rows());
    EXPECT_NE(without.find("always"), nullptr);
    EXPECT_EQ(without.find("with_test_management"), nullptr);
    // The row is left out altogether, not kept and marked: one of the table's two rows remains.
    EXPECT_EQ(without.all().size(), 1u);

    set_available(Needs::TestManagement, true);
    Registry with;
    with.add(optional_rows());
    EXPECT_NE(with.find("with_test_management"), nullptr);
    // Needing nothing is always available, whatever is said of it.
    set_available(Needs::Nothing, false);
    EXPECT_TRUE(available(Needs::Nothing));
}

TEST_F(TestManagement, ServersMadeWhileThePackageIsMissingLackTheSetters) {
    set_available(Needs::TestManagement, false);
    Runner r;
    EXPECT_EQ(r.dispatcher.methods.find("set_vanta"), nullptr);
    EXPECT_EQ(r.dispatcher.methods.find("set_vantaextra"), nullptr);
    // A setter without a need is still found, so the two lookups above fail because of the package
    // and not because the runner has no methods.
    EXPECT_NE(r.dispatcher.methods.find("set_summary"), nullptr);
}

namespace {

/// A server with the test-management setters and one client `h 1` inside a step of a test case.
class VantaSetters : public TestManagement {
protected:
    void SetUp() override {
        TestManagement::SetUp();
        set_available(Needs::TestManagement, true);
        // The runner is held by pointer so that it can be made here, after the package is marked
        // available. A plain member would be built with the fixture, before SetUp, and could lack
        // the two setters.
        r = std::make_unique<Runner>();
        // Creates the log file, or empties one left by an earlier run, so that the path in the
        // calls below names a real file.
        std::ofstream(log) << "";
        r->call("register_client", {Value("h"), Value("1"), Value("none"), Value("0")});
        call("start_testsuite", {{"name", "j"}, {"submitter", "s"}, {"user", "u"}, {"archivefile", "a"}});
        call("start_jobrun", {});
        call("start_testscript", {{"logfilepath", log}});
        call("start_testcase", {{"tcid", "tc"}, {"logfilepath", log}});
        // Taken now because the client's context follows the element opened last: after the next
        // two calls it would be the step. The plain pointer does not own the test case, which
        // lives in the runner's tree.
        testcase = r->clients.get_client_ctx(Value("h"), Value("1")).as_element();
        call("start_testsegment", {{"sectionid", "sec"}, {"logfilepath", log}});
        // The tests rely on ending up inside a step: set_vanta has to reach the suite from here,
        // and set_vantaextra has to be refused here.
        call("start_teststage",
             {{"id", "1"}, {"index", "1"}, {"logfilepath", log}, {"name", "s"}, {"continue_", true}});
    }

    Value call(const char *name, std::initializer_list<std::pair<const char *, Value>> keys) {
        Value d = dv(keys);
        d.as_dict().set("clienthost", Value("h"));
        d.as_dict().set("pid", Value("1"));
        return r->call(name, {d});
    }

    // Looked up from the suite on each use, so the checks read what the tree holds after a call
    // even if the record was replaced.
    Element &vanta() { return *r->state.suite()->get(sym::vanta).as_element(); }

    std::unique_ptr<Runner> r;
    std::string log = ::testing::TempDir() + "kiv_recording.log";
    Element *testcase = nullptr;
};

}  // namespace

TEST_F(VantaSetters, SetVantaReachesTheSuiteFromDeepInside) {
    Value attrs = Value::list({dv({{"name", "a"}, {"value", "1"}})});
    call("set_vanta", {{"dnsname", "tm.example"}, {"attributes", attrs}});
    EXPECT_EQ(vanta().get(sym::dnsname).as_text(), "tm.example");
    ASSERT_EQ(vanta().get(sym::attributes).as_list().items.size(), 1u);

    // The reserved attribute is refused with the whole request: nothing else changes either.
    Value reserved =
        Value::list({dv({{"name", "b"}, {"value", "2"}}), dv({{"name", "custom_attr_c"}, {"value", "x"}})});
    // The new dnsname is valid by itself, so a setter that stored it before checking the
    // attributes would show "other" below.
    EXPECT_THROW(call("set_vanta", {{"dnsname", "other"}, {"attributes", reserved}}), ArgumentError);
    EXPECT_EQ(vanta().get(sym::dnsname).as_text(), "tm.example");
    EXPECT_EQ(vanta().get(sym::attributes).as_list().items.size(), 1u);
}

TEST_F(VantaSetters, SetVantaExtraStoresUpperCasedFieldsWithoutTheIdentity) {
    // In the step: refused, strict mode raises InvalidOperationError.
    try {
        call("set_vantaextra", {{"owner", "me"}});
        ADD_FAILURE() << "a step took custom test-management fields";
    } catch (const ServerError &e) {
        EXPECT_EQ(e.code(), int(FaultCode::InvalidOperationError));
    }
    // Closing the step and then the section, innermost first, brings the client back to the test
    // case, where the setter is accepted.
    call("stop_teststage", {});
    call("stop_testsegment", {});
    call("set_vantaextra", {{"owner", "me"}, {"team", "qa"}});
    const Value &extra = testcase->get(sym::vantaextra);
    ASSERT_TRUE(extra.is_dict());
    // Only the values are upper-cased, the keys stay as sent. The clienthost and pid that call()
    // adds to the request are not stored.
    EXPECT_EQ(extra.repr(), "{'owner': 'ME', 'team': 'QA'}");
    // A value that is not text fails before any field is stored.
    EXPECT_THROW(call("set_vantaextra", {{"site", "x"}, {"count", 3}}), ArgumentError);
    // "site" is valid and comes first, so its absence shows that all values were checked before
    // the first was stored.
    EXPECT_EQ(testcase->get(sym::vantaextra).repr(), "{'owner': 'ME', 'team': 'QA'}");
}

namespace {

/// A server with one client `h 1` in a test script of a started suite.
class Counting : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(log) << "";
        r.call("register_client", {Value("h"), Value("1"), Value("none"), Value("0")});
        // The last two arguments name client h 1 as the parent, so a test case started by client 2
        // lands in the script that client 1 opened.
        r.call("register_client", {Value("h"), Value("2"), Value("h"), Value("1")});
        call("1", "start_testsuite", {{"name", "j"}, {"submitter", "s"}, {"user", "u"}, {"archivefile", "a"}});
        call("1", "start_jobrun", {});
        call("1", "start_testscript", {{"logfilepath", log}});
        script = r.clients.get_client_ctx(Value("h"), Value("1")).as_element();
    }

    Value call(const char *pid, const char *name, std::initializer_list<std::pair<const char *, Value>> keys) {
        Value d = dv(keys);
        d.as_dict().set("clienthost", Value("h"));
        d.as_dict().set("pid", Value(pid));
        return r.call(name, {d});
    }
    Value result(const char *word) { return dv({{"value", word}}); }

    /// The counters of a summary that are not zero, as `name=count` texts.
    static std::string counts(Element *holder) {
        Element &s = *holder->get(sym::summary).as_element();
        std::string out;
        // Each entry ends with a space, which the expected texts must include: one failure gives
        // "failed=1 ", no counts give an empty text.
        for (Sym c : Summary::counters())
            if (int64_t n = s.get(c).as_int()) out += sym_name(c) + "=" + std::to_string(n) + " ";
        return out;
    }

    Runner r;
    std::string log = ::testing::TempDir() + "kiv_counting.log";
    Element *script = nullptr;
};

}  // namespace

TEST_F(Counting, ARecordedResultMovesAndForcedClosingMovesItToErrored) {
    call("2", "start_testcase", {{"tcid", "a"}, {"logfilepath", log}});
    call("2", "set_result", {{"result", result("Passed")}});
    call("2", "set_result", {{"result", result("failed")}});
    // The second result replaces the first for the same test case: one failed, not one passed and
    // one failed.
    EXPECT_EQ(counts(script), "failed=1 ");
    call("2", "start_subtest", {{"subtcid", "s"}, {"logfilepath", log}});
    call("2", "set_result", {{"result", result("skipped")}});
    // The subtest and its test case are both still open here, so failed=1 and skipped=1 have to
    // become errored=2.
    r.call("stop_open_contexts", {dv({})});
    // Both were recorded again as errored by the closing: each counted once.
    EXPECT_EQ(counts(script), "errored=2 ");
    EXPECT_EQ(counts(r.state.suite()), "errored=2 ");
    // One entry for each element whose result is in the summaries: the test case and the subtest.
    EXPECT_EQ(r.state.counted.size(), 2u);
}

TEST_F(Counting, AWordThatIsNotCountedTakesTheCountBack) {
    call("1", "start_testcase", {{"tcid", "a"}, {"logfilepath", log}});
    call("1", "set_result", {{"result", result("passx")}});
    // "pass" has no counter, so recording it must take back what "passx" counted and add nothing
    // in its place.
    call("1", "set_result", {{"result", result("pass")}});
    EXPECT_EQ(counts(script), "");
    EXPECT_EQ(counts(r.state.suite()), "");
    // The entry has to go along with the count, or a later result could take back a count that is
    // no longer there.
    EXPECT_TRUE(r.state.counted.empty());
}
