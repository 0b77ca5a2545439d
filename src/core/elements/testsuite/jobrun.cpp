// The spec and operations of the job run.
#include "elements/testsuite/jobrun.h"

#include "elements/names.h"
#include "elements/runinfo.h"
#include "elements/testscript/result.h"
#include "errors/pytexts.h"

namespace kiv {

namespace {

// Keeps the job run's list of test scripts and tells whether the newest one has stopped. The
// spec's two methods unpack the call's arguments and forward to the members, which share the
// testscripts field: add_testscript appends at the back and is_last_testscript_closed looks at the
// back, so the order of adding decides which script is asked.
JobRun &self(Element &e) { return static_cast<JobRun &>(e); }

[[noreturn]] void lacks(const Value &v, const char *what) {
    throw ElementError(ElementError::Kind::Attribute, pytext::no_attribute(v.type_name(), what));
}

}  // namespace

const ClassSpec JobRun::spec{{
    .name = "JobRun",
    .module = "tavrin.kivreport.testsuite.jobrun",
    .base = &Element::spec,
    .doc = "The suite's job run: times, run-info, test scripts in the order added, and result.",
    .tag = "jobrun",
    .children = {{sym::starttime, sym::runinfo, sym::testscripts, sym::result, sym::stoptime, sym::runtime}},
    .fields = {stamp(sym::starttime), field(sym::testscripts, Value::list()), stamp(sym::stoptime), span(sym::runtime),
               child<Result>(sym::result), child<RunInfo>(sym::runinfo)},
    .methods = {{.name = "add_testscript",
                 .params = {param("ts"), param("taskid", Value(""))},
                 .fn =
                     [](Element &e, CallArgs &a) {
                         self(e).add_testscript(a[0], a[1]);
                         return Value();
                     },
                 .doc = "Lists a test script; a non-empty task id goes to the script's set_args.",
                 .returns = "None"},
                {.name = "is_last_testscript_closed",
                 .fn = [](Element &e, CallArgs &) { return Value(self(e).is_last_testscript_closed()); },
                 .doc = "True without scripts, else whether the last script listed is stopped.",
                 .returns = "bool"}},
    .context = {CtxKind::JobRun, {"stop_jobrun"}, {{"jobrun", {"stop_jobrun"}}}},
}};

void JobRun::add_testscript(const Value &script, const Value &taskid) {
    Value *l = own(sym::testscripts);
    // A tuple is also a list value but must not grow, so it is replaced like any other wrong
    // value; what it held is dropped.
    if (!l || !l->is_list() || l->as_list().is_tuple) {
        set(sym::testscripts, Value::list());
        // Fetched again because set has replaced the value that the old pointer referred to.
        l = own(sym::testscripts);
    }
    // Appended before the task id is handled, so the script stays listed even if a later step
    // throws.
    l->as_list().items.push_back(script);
    if (!taskid.truthy()) return;
    if (!script.is_element() || !script.as_element()) lacks(script, "set_args");
    Ref<Element> ts(script.as_element());
    Dict kw;
    kw.set("taskid", taskid);
    ts->set_args(kw);
}

bool JobRun::is_last_testscript_closed() const {
    const Value *l = find(sym::testscripts);
    // A missing or non-list field counts as having no scripts.
    if (!l || !l->is_list() || l->as_list().items.empty()) return true;
    // Copied out of the list, so the value does not depend on the list while isstopped runs.
    const Value last = l->as_list().items.back();
    if (!last.is_element() || !last.as_element()) lacks(last, "isstopped");
    return last.as_element()->isstopped();
}

}  // namespace kiv
