// tavrin.kivreport.testsuite.jobrun: the job run between the test suite and its test scripts.
#pragma once
#include "element/element.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(testscripts, "testscripts")
}  // namespace kiv::sym

namespace kiv {

/// The suite's job run: its times, run-info, test scripts in the order they were added, and result.
/// A context of the server.
class JobRun : public Element {
    KIV_ELEMENT(JobRun, Element)

    /// Lists `script` (always, first); then, when `taskid` is truthy, hands it to the script's
    /// `set_args` as `taskid`. A script that is not an element cannot take a task id.
    void add_testscript(const Value &script, const Value &taskid);
    /// True without scripts; otherwise whether the last script listed is stopped.
    bool is_last_testscript_closed() const;
};

}  // namespace kiv
