// The HTML log view of a run: the page dictionary built from the test suite's job run (each
// section with its log slice), the run's overall result, and the page rendered through the
// template port, which the binding layer implements over Jinja2.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "logview/slices.h"
#include "value/value.h"

namespace kiv {
class Element;
}

namespace kiv::logview {

/// Where the page's template is found: a package, its template folder and the file name.
constexpr std::string_view kTemplatePackage = "tavrin.kivreport.logview";
constexpr std::string_view kTemplateFolder = "templates";
constexpr std::string_view kTemplateName = "log_view_template.html";

/// Receives the rendered page in pieces, in order.
using PageWriter = std::function<void(std::string_view)>;

/// Renders a page template. Implemented by the binding layer; the core holds no template engine.
class TemplateRenderer {
public:
    virtual ~TemplateRenderer() = default;
    /// Renders template `name` from folder `folder` of package `package` with each key of the
    /// dictionary `vars` as a variable, escaping every text that comes from `vars`, and hands the
    /// page to `write` in pieces. A section's "logs" in `vars` is a LogSlot: the renderer shows it
    /// as a mapping whose "data" is the slot's already escaped text, passed as markup that is not
    /// escaped again, and reads it only when the template does. The lists and dictionaries of `vars` are the
    /// tree's own (a field's value is not copied into the page): they are read, never changed. Takes `vars` by
    /// value so that it may drop the core's copy once it has its own. Throws when the template cannot be found or
    /// rendered; `write` may have had pieces by then.
    virtual void render(std::string_view package, std::string_view folder, std::string_view name, Value vars,
                        const PageWriter &write) = 0;
};

/// Installs the renderer (not owned; null removes it). Without one, rendering throws.
void set_template_renderer(TemplateRenderer *renderer);

/// Result values of the roll-up, from the lightest to the heaviest; combining two gives the heavier.
enum class Outcome : uint8_t { Passed, Skipped, Blocked, Failed, Aborted, Errored };

/// The result value's text: "passed", "skipped", ...
std::string_view outcome_name(Outcome o);
/// The roll-up of two results: the heavier one (the left one when they weigh the same).
inline Outcome rollup(Outcome a, Outcome b) { return b > a ? b : a; }

/// The counts that the overall result reads, each 0 or not.
struct OutcomeCounts {
    int64_t failed = 0, errored = 0, aborted = 0, blocked = 0, skipped = 0;
};
/// Passed, rolled up with Failed, Errored, Aborted, Blocked and Skipped in that order for each count
/// that is not zero.
Outcome overall_result(const OutcomeCounts &c);
/// A counter of a summary element as a number: an integer, or decimal text; anything else is 0.
int64_t summary_count(const Element &summary, std::string_view counter);
/// The counts of a summary element.
OutcomeCounts counts_of(const Element &summary);

/// The "logs" entry of a section in the page dictionary: the section's slot of the page's logs,
/// read when the template first reads it.
class LogSlot final : public Foreign {
public:
    LogSlot(std::shared_ptr<PageLogs> logs, size_t slot) : logs(std::move(logs)), slot(slot) {}
    /// The entry of this slot (see PageLogs::entry).
    const LogEntry &entry() const { return logs->entry(slot); }
    std::string str() const override;
    std::string repr() const override { return str(); }
    std::string type_name() const override { return "LogEntry"; }

    const std::shared_ptr<PageLogs> logs;
    const size_t slot;
};

/// The page of the test suite `context`: the page dictionary (its job run's scripts with their
/// test entries and sections, the run time, date, totals, overall result and end time) and the
/// log slices that the sections' LogSlots name, not yet read. Throws the interpreter's attribute
/// error when `context` lacks a field that the page reads (it is not the test suite). Log files
/// that cannot be read give empty slices with notes.
struct Page {
    Value vars;
    std::shared_ptr<PageLogs> logs;
};
Page build_page(const Value &context);

/// Renders the page of `context` through the installed renderer, handing it to `write` in pieces.
void render_page(const Value &context, const PageWriter &write);
/// The whole page of `context` as one text.
std::string generate_html(const Value &context);

}  // namespace kiv::logview
