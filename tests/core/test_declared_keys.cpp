// Each remote method's row declares the keys that its handler reads from the request, and types a key
// that the handler cannot do without as mandatory: the typed face (stubs, type checkers) comes from the
// rows, so a key read and not declared makes a correct call a type error, and a mandatory key typed as
// optional lets a checker pass a call that fails. Each handler runs in contexts from an empty server
// down to a step, with every declared key and with the mandatory ones alone, while the lookups in its
// request are recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "errors/pytexts.h"
#include "server/runner.h"

using namespace kiv;
using namespace kiv::server;

namespace {

using Keys = std::vector<std::pair<const char *, Value>>;
using Calls = std::vector<std::pair<const char *, Keys>>;

/// The calls that bring the client `h 1` into each context that some handler needs.
std::vector<std::pair<std::string, Calls>> contexts(const std::string &log) {
    const Keys suite{
        {"name", Value("j")}, {"submitter", Value("s")}, {"user", Value("u")}, {"archivefile", Value("a")}};
    const Calls script{
        {"start_testsuite", suite}, {"start_jobrun", {}}, {"start_testscript", {{"logfilepath", Value(log)}}}};
    Calls testcase = script;
    testcase.push_back({"start_testcase", {{"tcid", Value("tc")}, {"logfilepath", Value(log)}}});
    Calls section = testcase;
    section.push_back({"start_testsegment", {{"sectionid", Value("sec")}, {"logfilepath", Value(log)}}});
    Calls step = section;
    step.push_back({"start_teststage",
                    {{"id", Value("1")},
                     {"index", Value("1")},
                     {"logfilepath", Value(log)},
                     {"name", Value("s")},
                     {"continue_", Value(true)}}});
    Calls subtest = testcase;
    subtest.push_back({"start_subtest", {{"subtcid", Value("st")}, {"logfilepath", Value(log)}}});
    Calls common = script;
    common.push_back({"start_commonsetup", {{"logfilepath", Value(log)}}});
    Calls subsection = common;
    subsection.push_back({"start_commonsubsegment", {{"name", Value("cs")}, {"logfilepath", Value(log)}}});
    Calls suite_handler{{"start_testsuite", suite}, {"start_setuphandler", {{"name", Value("h")}}}};
    Calls case_handler = testcase;
    case_handler.push_back({"start_posttestcasehandler", {{"name", Value("h")}, {"logfilepath", Value(log)}}});
    Calls kiv_handler = testcase;
    kiv_handler.push_back({"start_kivhandler", {{"name", Value("k")}}});
    return {{"client", {}},
            {"suite", {{"start_testsuite", suite}}},
            {"clean", {{"start_testsuite", suite}, {"start_clean", {}}}},
            {"script", script},
            {"testcase", testcase},
            {"subtest", subtest},
            {"section", section},
            {"step", step},
            {"common", common},
            {"subsection", subsection},
            {"suite handler", suite_handler},
            {"testcase handler", case_handler},
            {"kiv handler", kiv_handler}};
}

/// A value of the key's declared type, one that the handlers take where they read it.
Value sample(const ArgSpec &a, const std::string &log) {
    if (a.name == "logfilepath" || a.name == "file") return Value(log);
    if (a.name == "result") {
        Value d = Value::dict();
        d.as_dict().set("value", Value("passed"));
        return d;
    }
    TypeTag t = a.types.form == TypeSpec::Form::Single ? a.types.types.front().tag : TypeTag::Text;
    switch (t) {
    case TypeTag::Bool: return Value(false);  // and so no upload to a host
    case TypeTag::Int: return Value(int64_t(1));
    case TypeTag::Dict: return Value::dict();
    case TypeTag::List: return Value::list({});
    default: return Value("1");
    }
}

struct Declared {
    std::set<std::string> all, mandatory;
};

Declared declared(const MethodRow &row) {
    Declared d;
    for (const ArgDefs *defs : {&row.args, &row.read_keys})
        for (const ArgSpec &a : *defs) {
            d.all.insert(a.name);
            if (a.mandatory) d.mandatory.insert(a.name);
        }
    // Every client call carries the caller's identity, so the typed face declares it on every row.
    d.all.insert({"pid", "clienthost"});
    return d;
}

class DeclaredKeys : public ::testing::Test {
protected:
    void SetUp() override {
        was_ = available(Needs::TestManagement);
        set_available(Needs::TestManagement, true);
        dir_ = std::filesystem::path(::testing::TempDir()) / "kiv_declared_keys";
        std::filesystem::create_directories(dir_);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        log_ = (dir_ / "l.log").string();
        std::ofstream(log_) << "";
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        set_available(Needs::TestManagement, was_);
    }

    /// A server with the client `h 1` brought into a context by `setup`.
    std::unique_ptr<Runner> server(const Calls &setup) {
        auto r = std::make_unique<Runner>();
        r->call("register_client", {Value("h"), Value("1"), Value("none"), Value("0")});
        for (const auto &[name, keys] : setup) {
            Value d = Value::dict();
            for (const auto &[k, v] : keys) d.as_dict().set(k, v);
            d.as_dict().set("clienthost", Value("h"));
            d.as_dict().set("pid", Value("1"));
            r->call(name, {d});
        }
        return r;
    }

    std::string log_;

private:
    bool was_ = false;
    std::filesystem::path dir_, old_;
};

}  // namespace

TEST_F(DeclaredKeys, EveryKeyAHandlerReadsIsDeclaredAndEveryKeyItNeedsIsMandatory) {
    std::vector<std::string> faults;
    std::set<std::string> ran;
    Runner names;
    for (const MethodRow *row : names.dispatcher.methods.all()) {
        if (row->shape != Shape::Request || row->open_keys) continue;
        const Declared d = declared(*row);
        for (const auto &[where, setup] : contexts(log_)) {
            for (bool full : {true, false}) {
                auto r = server(setup);
                Value request = Value::dict();
                Dict &kw = request.as_dict();
                for (const ArgDefs *defs : {&row->args, &row->read_keys})
                    for (const ArgSpec &a : *defs)
                        if (full || a.mandatory) kw.set(a.name, sample(a, log_));
                if (full) kw.set("clienthost", Value("h")), kw.set("pid", Value("1"));
                std::vector<std::string> read;
                std::string missing;
                {
                    KeyLookups lookups(kw);
                    try {
                        r->dispatcher.call(row->name, {request});
                    } catch (const RemoteError &e) {
                        if (e.type_path() == "KeyError") missing = e.what();
                    } catch (const std::exception &) {
                        // Any other refusal ends the run; the keys read before it count.
                    }
                    read = lookups.keys();
                }
                if (!read.empty()) ran.insert(row->name);
                for (const std::string &k : read) {
                    if (!d.all.count(k))
                        faults.push_back(row->name + " reads '" + k + "' (" + where +
                                         "), which its row does not declare");
                    else if (!full && !d.mandatory.count(k) && missing == pytext::missing_key(k))
                        faults.push_back(row->name + " fails without '" + k + "' (" + where +
                                         "), which its row declares optional");
                }
            }
        }
    }
    std::sort(faults.begin(), faults.end());
    faults.erase(std::unique(faults.begin(), faults.end()), faults.end());
    std::string report;
    for (const std::string &f : faults) report += "\n  " + f;
    EXPECT_TRUE(faults.empty()) << report;
    // The recording sees the handlers: the lifecycle's, the queries' and the setters' among them.
    for (const char *name : {"start_testcase", "start_posttestcasehandler", "log_file_contains", "set_summary"})
        EXPECT_TRUE(ran.count(name)) << name << " read nothing that was recorded";
}
