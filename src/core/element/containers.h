// The package-level containers that the server fills: test suite, test script, run-info and
// init-info records and their parts. Fields hold what later element classes put there; until those
// classes exist a request's sub-dictionaries are kept as they came.
#pragma once
#include <initializer_list>
#include <string>

#include "element/element.h"
#include "element/toplevel.h"

namespace kiv {

/// Sets the fields named in `keys` from `kw`; every other key of `kw` is ignored.
void set_known(Element &e, const Dict &kw, std::initializer_list<Sym> keys);

/// Log-file pointer of an element: `filepath` and the slice attributes `begin` and `size`.
class LogFile : public Element {
public:
    static const ClassInfo &class_info();
    explicit LogFile(std::string filepath = "", const ClassInfo *info = &class_info());
};

/// Cross reference of an init-info record (`file`).
class XRef : public Element {
public:
    static const ClassInfo &class_info();
    explicit XRef(const ClassInfo *info = &class_info());
};

/// Identity of a test case or subtest.
class Id : public Element {
public:
    static const ClassInfo &class_info();
    explicit Id(const ClassInfo *info = &class_info());
    void set_args(const Dict &kw);
};

/// Script record of a test script's init-info.
class Script : public Element {
public:
    static const ClassInfo &class_info();
    explicit Script(const ClassInfo *info = &class_info());
};

/// Init-info of test cases, subtests and test groups.
class InitInfo : public Element {
public:
    static const ClassInfo &class_info();
    explicit InitInfo(const ClassInfo *info = &class_info());
    void set_args(const Dict &kw);
};

/// Run-info of sections, test cases, subtests, steps, handlers and job runs.
class RunInfo : public Element {
public:
    static const ClassInfo &class_info();
    explicit RunInfo(const ClassInfo *info = &class_info());
    void set_args(const Dict &kw);
};

/// Product-family tree of the suite's init-info.
class Brix : public Element {
public:
    static const ClassInfo &class_info();
    explicit Brix(const ClassInfo *info = &class_info());
    void set_args(const Dict &kw);
    void add_packages(const Value &packages);
};

/// The error watch's two switches (alignment and traceback errors); unset until switched.
class ErrWatch : public Element {
public:
    static const ClassInfo &class_info();
    explicit ErrWatch(const ClassInfo *info = &class_info());
};

/// The run's limits: the maximum number of errors and of jobs (-1: no limit).
class MaxBound : public Element {
public:
    static const ClassInfo &class_info();
    explicit MaxBound(const ClassInfo *info = &class_info());
};

/// Report switches of the suite's parameters.
class ReportParams : public Element {
public:
    static const ClassInfo &class_info();
    explicit ReportParams(const ClassInfo *info = &class_info());
};

/// Parameters of the suite's init-info.
class Params : public Element {
public:
    static const ClassInfo &class_info();
    explicit Params(const ClassInfo *info = &class_info());
};

/// Init-info of the test suite.
class SuiteInitInfo : public Element {
public:
    static const ClassInfo &class_info();
    explicit SuiteInitInfo(const ClassInfo *info = &class_info());
    void set_args(const Dict &kw);
};

/// Test-management record of the suite.
class VantaRecord : public Element {
public:
    static const ClassInfo &class_info();
    explicit VantaRecord(const ClassInfo *info = &class_info());
    void set_args(const Dict &kw);
};

/// Init-info of a test script.
class ScriptInitInfo : public Element {
public:
    static const ClassInfo &class_info();
    explicit ScriptInitInfo(std::string logfilepath, const ClassInfo *info = &class_info());
};

/// The run's test suite, a context.
class TestSuite : public Element {
public:
    static const ClassInfo &class_info();
    explicit TestSuite(const ClassInfo *info = &class_info());
    void set_args(const Dict &kw);
    /// The handler section with that tag and name, or null.
    Element *get_infrahandler(std::string_view tag, std::string_view name) const;
};

/// A test script run as a job, a context.
class TestScript : public Element {
public:
    static const ClassInfo &class_info();
    TestScript(std::string logfilepath, Value logging_mode, const ClassInfo *info = &class_info());
    void set_args(const Dict &kw);
    Element *get_testcase(std::string_view tcid) const;
    /// The common section of that id (`commonSetup`, ...), or null.
    Element *get_testsegment(std::string_view sectionid) const;
    Element *get_subtest(std::string_view subtcid) const;
    Element *get_infrahandler(std::string_view tag, std::string_view name) const;
};

/// Finds, among the elements of list fields `lists`, one with that tag and that `name`.
Element *find_handler(const Element &owner, std::initializer_list<Sym> lists, std::string_view tag,
                      std::string_view name);

}  // namespace kiv
