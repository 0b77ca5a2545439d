// The records and the containers that hold them, as the server drives them without Python: markers
// becoming records, all-or-nothing updates, and writers that take any value.
#include <gtest/gtest.h>

#include "element_helpers.h"

#include <functional>

#include "element/element.h"
#include "elements/names.h"
#include "elements/runinfo.h"
#include "elements/runinfo/userfield.h"
#include "elements/testscriptinitinfo/testscriptkivhandler.h"
#include "elements/testsuite.h"
#include "elements/tsinitinfo.h"
#include "elements/tsinitinfo/brixtree.h"
#include "elements/tsinitinfo/params.h"
#include "elements/tsinitinfo/params/report.h"
#include "errors/errors.h"
#include "value/clock.h"
#include "xml/writer.h"

using namespace kiv;
using kiv::test::compact;
using kiv::test::dv;
using kiv::test::kw;

namespace {

// The version may be any value, so that a test can also pass one that must be refused, such as a
// number.
Value pair(const char *name, Value version) { return Value::list({Value(name), std::move(version)}); }

/// The clock fixed at 2022-02-03 04:05:<second>.500000 for the test's life.
struct FixedClock {
    explicit FixedClock(int second) { at(second); }
    // Runs also when an assertion leaves the test early, so the fixed time does not reach later
    // tests.
    ~FixedClock() { set_fixed_time(std::nullopt); }
    void at(int second) {
        DateTime t;
        t.year = 2022, t.month = 2, t.day = 3, t.hour = 4, t.minute = 5, t.second = uint8_t(second);
        // The half second never shows in the expected XML: 04:05:06.5 is written as 04:05:06, cut
        // off and not rounded up.
        t.microsecond = 500000;
        set_fixed_time(t);
    }
};

/// The argument error's key, or "" when `f` raised none.
std::string refused_key(const std::function<void()> &f) {
    try {
        f();
    } catch (const ArgumentError &e) {
        // With three arguments the last is the key. Otherwise the whole message is returned, so a
        // failed comparison shows what was raised. Errors of other types pass through to the test.
        return e.args().size() == 3 ? e.args()[2].str() : e.text();
    }
    return "";
}

}  // namespace

TEST(Records, RunInfoTurnsMarkersIntoRecords) {
    FixedClock clock(6);
    Ref<RunInfo> ri(new RunInfo());
    ri->set_args(kw({{"userField", dv({{"name", Value("n")}, {"value", Value("v")}, {"pid", Value("1")}})},
                     {"clienthost", Value("h")}}));
    ri->set_args(kw({{"abort", dv({{"condition", Value("first")}})}}));
    clock.at(9);
    // A second abort updates the record already there: the condition is replaced and the file
    // added, but the start time stays at second 6, not 9.
    ri->set_args(kw({{"abort", dv({{"condition", Value("second")}, {"abortfile", Value("/a")}})}}));
    ri->set_args(kw({{"pause", dv({{"condition", Value("pc")}})}}));
    clock.at(17);
    // Unpausing closes the open pause record: started at second 9, stopped at 17, so its runtime
    // is 0:00:08.
    ri->set_args(kw({{"unpause", Value("1")}}));
    EXPECT_EQ(compact(*ri), "<runinfo><userField name=\"n\">v</userField>"
                            "<abort><starttime>2022-02-03T04:05:06</starttime><condition>second</condition>"
                            "<abortfile>/a</abortfile></abort>"
                            "<pause><starttime>2022-02-03T04:05:09</starttime><condition>pc</condition><pausefile />"
                            "<stoptime>2022-02-03T04:05:17</stoptime><runtime>0:00:08</runtime></pause></runinfo>");
}

TEST(Records, ARefusedMarkerRecordsNothing) {
    FixedClock clock(6);
    Ref<RunInfo> ri(new RunInfo());
    // Leaves a pause open, so that an unpause or a pausefile taken from a refused request below
    // would change the XML.
    ri->set_args(kw({{"pause", dv({})}, {"comment", Value("c")}}));
    const std::string before = compact(*ri);
    // The valid "diag" must not be stored either. The key reported is the inner "value", not the
    // "userField" that holds it.
    EXPECT_EQ(refused_key([&] {
                  ri->set_args(kw({{"diag", Value("d")}, {"userField", dv({{"value", Value(int64_t(3))}})}}));
              }),
              "value");
    // An abort must be a dict. The unpause beside it is valid and would have closed the open
    // pause.
    EXPECT_EQ(refused_key([&] { ri->set_args(kw({{"abort", Value("now")}, {"unpause", Value("1")}})); }), "abort");
    EXPECT_EQ(refused_key([&] { ri->set_args(kw({{"pause", dv({{"pausefile", Value(2.5)}})}})); }), "pausefile");
    EXPECT_EQ(compact(*ri), before);
}

TEST(Records, NameAndValueAreWrittenInTheirTextForms) {
    Ref<UserField> u(new UserField());
    // Written straight into the record, past set_args, which refuses a user field value that is
    // not text. The writer still has to cope with any value.
    u->own_dict(sym::attrs).set("name", Value(int64_t(5)));
    u->set(sym::value, Value());
    EXPECT_EQ(compact(*u), "<userField name=\"5\" />");
    u->own_dict(sym::attrs).set("name", Value());
    u->set(sym::value, Value::list({Value(true)}));
    // An empty name is written as an empty attribute, and a list as its Python-style text.
    EXPECT_EQ(compact(*u), "<userField name=\"\">[True]</userField>");
}

TEST(Records, SuiteParametersFromAnInitInfoRequest) {
    Ref<TestSuite> suite(new TestSuite());
    Element &ii = *suite->get(sym::initinfo).as_element();
    // These references are taken before the request and read after it, so the test also relies on
    // set_args filling the existing records in place.
    Element &params = *ii.get(sym::params).as_element();
    Element &max = *params.get(sym::max).as_element();
    Element &ew = *params.get(sym::report).as_element()->get(sym::errwatch).as_element();
    const Dict request =
        kw({{"host", Value("aHost")},
            {"params", dv({{"cli", Value("aCli")},
                           {"errors", Value("10")},
                           {"reason", Value("r")},
                           {"errwatch", dv({{"alignment", Value(true)}, {"traceback", Value(false)}})}})}});
    // The request's params are flat while the records are nested: "errors" lands in max, and
    // "errwatch" in the record below report.
    ii.set_args(request);
    // The request gave no "jobs", so its default of -1 stays.
    EXPECT_EQ(compact(max), "<max><errors>10</errors><jobs>-1</jobs></max>");
    EXPECT_EQ(compact(ew), "<errwatch><alignment>1</alignment><traceback>0</traceback></errwatch>");
    const std::string before = compact(ii);
    EXPECT_EQ(
        refused_key([&] {
            ii.set_args(kw({{"name", Value("x")}, {"params", dv({{"cli", Value("c")}, {"jobs", Value(int64_t(3))}})}}));
        }),
        "jobs");
    // The flag must be a real boolean: the integer 1 is refused, although true is itself written
    // as 1.
    EXPECT_EQ(refused_key([&] {
                  ii.set_args(kw({{"params", dv({{"errwatch", dv({{"alignment", Value(int64_t(1))}})}})}}));
              }),
              "alignment");
    EXPECT_EQ(compact(ii), before);
}

TEST(Records, PackagesAreAddedWholeOrNotAtAll) {
    Ref<Brix> brix(new Brix());
    brix->add_packages(Value::list({pair("Pellix", Value("1.1")), pair("kivtest", Value("1.2"))}));
    const std::string before = compact(*brix);
    EXPECT_EQ(before, "<brix><path /><version /><package><name>Pellix</name><version>1.1</version></package>"
                      "<package><name>kivtest</name><version>1.2</version></package></brix>");
    // The first pair is valid in this request and the next, so adding entries one by one would
    // leave package "a" behind. An entry that is no pair is reported as "packages", a version that
    // is not text as "version".
    EXPECT_EQ(refused_key([&] { brix->add_packages(Value::list({pair("a", Value("1")), Value("b")})); }), "packages");
    EXPECT_EQ(refused_key([&] {
                  brix->add_packages(Value::list({pair("a", Value("1")), pair("b", Value(2.0))}));
              }),
              "version");
    EXPECT_EQ(refused_key([&] {
                  brix->set_args(kw({{"path", Value("/p")}, {"packages", Value::list({Value::list({Value("x")})})}}));
              }),
              "packages");
    EXPECT_EQ(compact(*brix), before);
}

TEST(Records, AHandlerEntryOfAnotherTypeIsRefusedWhole) {
    Ref<TestScriptKivHandler> h(new TestScriptKivHandler());
    // A wrong type raises a ServerError with its own code, which refused_key would not turn into a
    // key, so it is caught here.
    try {
        h->set_args(kw({{"name", Value("new")}, {"type", Value("Section")}}));
        FAIL() << "an unknown type was accepted";
    } catch (const ServerError &e) {
        EXPECT_EQ(e.code(), int(FaultCode::InvalidOptionError));
    }
    // The valid name was dropped together with the type, leaving the defaults: an empty name and
    // type "testcase".
    EXPECT_EQ(compact(*h), "<kivhandler><name /><type>testcase</type><criteria /></kivhandler>");
    // Only the capital letter differs from the refused "Section": the type is matched case by
    // case.
    h->set_args(kw({{"name", Value("h")}, {"type", Value("section")}}));
    EXPECT_EQ(compact(*h), "<kivhandler><name>h</name><type>section</type><criteria /></kivhandler>");
}
