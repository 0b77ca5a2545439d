// The core's JUnit suites handed to junit-xml: its test cases, entries and suites, serialised by
// its own `TestSuite.to_xml_string`.
#include "common/junit.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/common.h"
#include "errors/errors.h"
#include "writers/junit.h"

namespace kiv::py {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::str str_of(const std::string &s) { return nb::str(s.data(), s.size()); }

/// The library marks skipped entries with a `type` attribute that the common JUnit schema does not
/// allow on `skipped`, so strict readers refuse the document; it goes. Attribute values are escaped,
/// so the text below can only be the start of a skipped tag.
std::string strict_skipped(std::string doc) {
    static const std::string from = "<skipped type=\"skipped\"", to = "<skipped";
    std::string out;
    out.reserve(doc.size());
    size_t at = 0;
    for (size_t hit; (hit = doc.find(from, at)) != std::string::npos; at = hit + from.size()) {
        out.append(doc, at, hit - at);
        out += to;
    }
    out.append(doc, at, std::string::npos);
    return out;
}

class PyJunitWriter final : public writers::JunitWriter {
public:
    std::string to_xml(const std::vector<writers::JunitSuite> &suites) override {
        nb::gil_scoped_acquire gil;
        try {
            nb::module_ junit = import_library();
            nb::object test_case = junit.attr("TestCase"), test_suite = junit.attr("TestSuite");
            nb::list all;
            for (const writers::JunitSuite &s : suites) {
                nb::list cases;
                for (const writers::JunitCase &c : s.cases) {
                    nb::object tc =
                        test_case(str_of(c.name), "classname"_a = nb::none(), "elapsed_sec"_a = c.elapsed_sec,
                                  "stdout"_a = str_of(c.stdout_text), "stderr"_a = str_of(c.stderr_text));
                    const char *add = nullptr;
                    switch (c.entry) {
                    case writers::JunitEntry::Failure: add = "add_failure_info"; break;
                    case writers::JunitEntry::Error: add = "add_error_info"; break;
                    case writers::JunitEntry::Skipped: add = "add_skipped_info"; break;
                    case writers::JunitEntry::None: break;
                    }
                    if (add) tc.attr(add)("message"_a = str_of(c.message), "output"_a = str_of(c.output));
                    cases.append(tc);
                }
                all.append(test_suite(str_of(s.name), cases));
            }
            // The library's own serialiser; `TestSuite.to_xml_string` is its deprecated alias.
            std::string doc = nb::cast<std::string>(junit.attr("to_xml_report_string")(all, "encoding"_a = "UTF-8"));
            return strict_skipped(std::move(doc));
        } catch (nb::python_error &e) {
            before_going_on();
            // The core reports the library's failure as the interpreter's error of that class.
            std::string cls = nb::cast<std::string>(e.type().attr("__name__"));
            std::string msg = nb::cast<std::string>(nb::str(e.value()));
            throw RemoteError(cls, msg);
        }
    }

private:
    /// The library, imported at first use; without it, the error a missing name gives. An import
    /// that was interrupted is no missing library.
    static nb::module_ import_library() {
        try {
            return nb::module_::import_("junit_xml");
        } catch (nb::python_error &) {
            before_going_on();
            throw RemoteError("NameError", "name 'junit_xml' is not defined");
        }
    }
};

PyJunitWriter g_writer;

}  // namespace

void install_junit_writer() { writers::set_junit_writer(&g_writer); }

}  // namespace kiv::py
