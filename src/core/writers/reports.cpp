// The report files of a run and the writers area's remote methods.
#include "writers/reports.h"

#include <cctype>
#include <cstdio>
#include <optional>

#include "elements/names.h"
#include "elements/results/summary.h"
#include "elements/testscript.h"
#include "elements/testscriptinitinfo.h"
#include "elements/testsuite.h"
#include "elements/testsuite/jobrun.h"
#include "elements/toplevel/plainlist.h"
#include "elements/tsinitinfo.h"
#include "errors/errors.h"
#include "writers/files.h"
#include "xml/writer.h"

namespace kiv::writers {

namespace {

/// Field `s` of `e` as a read sees it, the class's computed attributes included; nullopt when the
/// element has neither.
std::optional<Value> attr_of(const Element &e, Sym s) {
    // A stored field wins over a computed attribute of the same name, so the property tables are
    // searched only when the element holds no value for `s`.
    if (const Value *v = e.find(s)) return *v;
    // The search runs from the element's own class up through `base` and stops at the first match,
    // so a property of a derived class hides one of the same name further up.
    for (const ClassSpec *c = &e.class_spec(); c; c = c->base)
        for (const PropertySpec &p : c->properties)
            if (p.name == sym_name(s)) return p.get(e);
    return std::nullopt;
}

/// The element a value holds, held: a text form written after it may run code that drops it from
/// the tree.
Ref<Element> element_of(const std::optional<Value> &v) {
    return Ref<Element>(v && v->is_element() ? v->as_element() : nullptr);
}
// A null `e` gives an empty reference instead of a failure. That lets callers chain lookups, as
// from the suite to `initinfo` and on to `brix`, and test only the last result.
Ref<Element> element_at(const Element *e, Sym s) { return e ? element_of(attr_of(*e, s)) : Ref<Element>(); }

/// The text a writer puts for a value: none as empty text, any other value in its text form.
std::string text_of(const std::optional<Value> &v) {
    if (!v || v->is_none()) return {};
    if (v->is_text()) return std::string(v->as_text());
    return safe_str(*v);
}

std::string clean(std::string_view s) {
    // Most of the cost is avoided for text that is already valid: it is copied whole, and only
    // other text is rebuilt character by character.
    if (xml::is_clean(s)) return std::string(s);
    std::string out;
    xml::append_clean(out, s);
    return out;
}

// Empty text sends no text event, which is how PrettyWriter comes to print the short form: an
// empty `host` becomes `<host/>`, while "0" gives `<host>0</host>`.
void text_element(xml::Sink &sink, std::string_view tag, std::string_view text) {
    sink.start_element(tag, {});
    if (!text.empty()) sink.text(text);
    sink.end_element();
}

/// The element's simple-element writer for field `s`, or an empty element when it has no such field.
void simple(Ref<Element> e, xml::Sink &sink, Sym s) {
    // Either branch writes exactly one element request for `s`, so a null `e` or an absent field
    // does not leave a gap in the document. `e` is a counted reference taken by value, which holds
    // the element while its writer runs.
    if (e && attr_of(*e, s)) e->generate_simple_elt_dom(sink, s);
    else text_element(sink, sym_name(s), "");
}

/// Seconds from `a` to `b` with fractions; 0 when either is not a date-time or only one is aware.
double elapsed(const std::optional<Value> &a, const std::optional<Value> &b) {
    if (!a || !b || a->kind() != Kind::DateTime || b->kind() != Kind::DateTime) return 0.0;
    DateTime x = a->as_datetime(), y = b->as_datetime();
    // A time with an offset and one without share no reference point, so no difference is worked
    // out for such a pair.
    if (x.utcoffset_us.has_value() != y.utcoffset_us.has_value()) return 0.0;
    // Each offset is subtracted first, so both times are compared in UTC. From 10:00 at +2 h to
    // 09:30 at +1 h is 08:00 to 08:30 UTC, which gives 1800.0. The result is negative when `b`
    // lies before `a`.
    int64_t us = (y.wall_us() - y.utcoffset_us.value_or(0)) - (x.wall_us() - x.utcoffset_us.value_or(0));
    return double(us) / 1e6;
}

/// The test-module name of a section: the last dotted part of `extra["module"]`.
std::optional<std::string> module_name(const Element &section) {
    std::optional<Value> extra = attr_of(section, sym::extra);
    if (!extra || !extra->is_dict()) return std::nullopt;
    const Value *m = extra->as_dict().find("module");
    if (!m || !m->is_text()) return std::nullopt;
    std::string_view text = m->as_text();
    size_t dot = text.rfind('.');
    // "suite.net.test_login" gives "test_login", and a text without a dot is used whole. A text
    // that ends in a dot gives an empty name, which still counts as a declared module, unlike the
    // nullopt above.
    return clean(dot == std::string_view::npos ? text : text.substr(dot + 1));
}

/// The result value of a section: its result element's `value`, or a plain value kept as result.
std::string result_value(const Element &section) {
    std::optional<Value> r = attr_of(section, sym::result);
    // A result element without a `value` field gives empty text here, the same as a section with
    // no result at all; `entry_of` counts both as skipped.
    if (Ref<Element> re = element_of(r)) return text_of(attr_of(*re, sym::value));
    return text_of(r);
}

/// A result that passed gets no entry; every other result gets one, so nothing unfinished or
/// unknown reads as passed.
JunitEntry entry_of(const std::string &value) {
    // The comparison is exact and case matters: "Passed" matches none of these words and ends up
    // as an error entry.
    if (value == "passed" || value == "passx") return JunitEntry::None;
    if (value == "failed") return JunitEntry::Failure;
    if (value == "skipped" || value == "blocked" || value == "never_ran" || value.empty()) return JunitEntry::Skipped;
    return JunitEntry::Error;  // errored, aborted, unknown and any word that is not a result
}

void html_escape(std::string &out, std::string_view in) {
    // Cleaning comes first so that the loop sees valid UTF-8. It can then work byte by byte, since
    // the bytes of a multi-byte character are all 0x80 or above and never equal one of the escaped
    // characters. Both kinds of quote are escaped, so the result fits an attribute in either.
    std::string cleaned = clean(in);
    for (char c : cleaned) switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#x27;"; break;
        default: out.push_back(c);
        }
}

bool is_web_address(std::string_view url) {
    auto starts = [&](std::string_view scheme) {
        if (url.size() <= scheme.size()) return false;
        for (size_t i = 0; i < scheme.size(); ++i)
            if (char(std::tolower(static_cast<unsigned char>(url[i]))) != scheme[i]) return false;
        return true;
    };
    return starts("http://") || starts("https://");
}

std::string count_text(const Summary *s, std::string_view name) {
    // A missing summary and a missing count look the same to the reader of the page: both show as
    // "0".
    std::optional<Value> v = s ? s->item(name) : std::nullopt;
    if (!v) return "0";
    return text_of(v);
}

}  // namespace

std::string badge_image_url() { return std::string("http://") + KIV_BADGE_HOST + "/jenkins/reports.png"; }

std::string pad_number(const Value &number) {
    std::string s = number.is_text() ? std::string(number.as_text()) : safe_str(number);
    if (s.size() >= 3) return s;
    // The zeros go in after a sign, and the sign counts towards the three characters: 7 becomes
    // "007", -5 becomes "-05", and 1234 has already left above. An empty text becomes "000".
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    s.insert(at, 3 - s.size(), '0');
    return s;
}

void write_results_summary(Element &suite, xml::Sink &sink) {
    // `self` holds the suite for the whole call, because the text forms and element writers used
    // below may run code that changes the tree.
    Ref<Element> self(&suite), ii = element_at(&suite, sym::initinfo);
    std::optional<Value> archive = attr_of(suite, sym::archivefile);
    Ref<Element> brix = element_at(ii.get(), sym::brix);
    std::optional<Value> brix_path = brix ? attr_of(*brix, sym::path) : std::nullopt;
    xml::Attrs attrs;
    // Both attributes are written in every case. A value that is absent or not truthy gives an
    // empty attribute rather than its text form, so a none or a zero never shows up as a word or
    // digit.
    attrs.emplace_back("archiveFilename", archive && archive->truthy() ? text_of(archive) : std::string());
    attrs.emplace_back("brixTreePath", brix_path && brix_path->truthy() ? text_of(brix_path) : std::string());
    sink.start_element("jobSummary", attrs);
    text_element(sink, "jobName", ii ? text_of(attr_of(*ii, sym::name)) : std::string());
    text_element(sink, "image", ii ? text_of(attr_of(*ii, sym::image)) : std::string());
    Ref<Element> held_summary = element_at(&suite, sym::summary);
    // The cast gives null both for a missing summary and for an element of another class, so both
    // take the branch with zero counts. `held_summary` must outlive `summary`, which is a plain
    // pointer into it.
    if (auto *summary = dynamic_cast<Summary *>(held_summary.get())) {
        summary->generate_resultsonly_dom(sink);
    } else {
        // A suite without counters still gives the file its eleven elements: a run of no results.
        for (std::string_view n :
             {"aborted", "passed", "passx", "failed", "blocked", "skipped", "errored", "unknown", "never_ran", "total"})
            text_element(sink, n, "0");
        text_element(sink, "success_rate", "0.0");
    }
    for (Sym s : {sym::starttime, sym::stoptime, sym::runtime}) simple(self, sink, s);
    // `ii` may be null here; `simple` then writes the four elements empty.
    for (Sym s : {sym::testbed, sym::release, sym::submitter, sym::user}) simple(ii, sink, s);
    text_element(sink, "debugProfile", "0");
    Ref<Element> held_hosts = element_at(ii.get(), sym::hosts);
    auto *hosts = dynamic_cast<PlainList *>(held_hosts.get());
    // An absent, foreign or empty host list still leaves one empty `host` element in the document.
    if (hosts && hosts->size() > 0) hosts->generate_dom(sink);
    else text_element(sink, "host", "");
    sink.end_element();
}

std::string results_summary(Element &suite) {
    // An Output without a file never flushes, so the whole document stays in its buffer until
    // `take` moves it out. The writer puts the declaration line there when it is constructed.
    xml::Output out;
    xml::PrettyWriter w(out);
    write_results_summary(suite, w);
    return out.take();
}

std::string results_details(Element &report) {
    xml::Output out;
    xml::PrettyWriter w(out);
    report.generate_dom(w);
    return out.take();
}

std::vector<JunitSuite> junit_suites(Element &suite, const Value &url, const log::Logger &log) {
    // This order decides the order of the cases and therefore their numbers: setup sections come
    // first and cleanup sections last, whatever their times were.
    static const Sym kContainers[] = {sym::commonSetup, sym::commonVerify, sym::commonModify, sym::testcases,
                                      sym::commonCleanup};
    static const std::string kStdout = "# FIXME: fill this with the STDOUT of the test run";
    static const std::string kStderr = "# FIXME: fill this with the STDERR of the test run";
    const std::string output =
        " Please see the result link to view the log: " + (url.is_none() ? std::string("None") : clean(text_of(url)));
    std::vector<JunitSuite> suites;
    Ref<Element> jobrun = element_at(&suite, sym::jobrun);
    std::optional<Value> scripts = jobrun ? attr_of(*jobrun, sym::testscripts) : std::nullopt;
    // No job run, or a script list that is absent or not a list, gives an empty result rather than
    // an error.
    if (!scripts || !scripts->is_list()) return suites;
    size_t n = 0;
    for (const Value &sv : held_items(scripts->as_list())) {
        if (!sv.is_element()) continue;
        Element &script = *sv.as_element();
        JunitSuite js;
        std::vector<std::string> modules;
        // `k` restarts for each script but runs on across its containers, so the numbers are
        // unique within one suite. Items that are not elements are passed over without using up a
        // number.
        size_t k = 0;
        for (Sym list : kContainers) {
            std::optional<Value> sections = attr_of(script, list);
            if (!sections || !sections->is_list()) continue;
            for (const Value &item : held_items(sections->as_list())) {
                if (!item.is_element()) continue;
                Element &sec = *item.as_element();
                JunitCase c;
                // The third section of a script, named "login", becomes "003_login".
                c.name = pad_number(Value(int64_t(++k))) + "_" + clean(text_of(attr_of(sec, sym::name)));
                c.elapsed_sec = elapsed(attr_of(sec, sym::starttime), attr_of(sec, sym::stoptime));
                c.stdout_text = kStdout;
                c.stderr_text = kStderr;
                // A section without a module still becomes a case; it just has no say in the
                // suite's label below.
                if (std::optional<std::string> m = module_name(sec)) modules.push_back(std::move(*m));
                else log.debug("No testcase module declared for section " + sec.repr() + ".");
                std::string value = result_value(sec);
                c.entry = entry_of(value);
                if (c.entry != JunitEntry::None) {
                    // Only cases with an entry carry a message and output: "failed" gives "Test
                    // failed", and an empty value gives "Test result not set".
                    c.message = "Test " + clean(value.empty() ? "result not set" : value);
                    c.output = output;
                }
                js.cases.push_back(std::move(c));
            }
        }
        std::string label;
        // The label is the module name when all sections that declare one agree. Two times
        // "test_a" gives "test_a"; "test_a" with "test_b", or no module at all, falls back to the
        // script's task id. Without `initinfo` the label stays empty and the name is just the
        // number and an underscore, as in "002_".
        bool one = !modules.empty();
        for (const std::string &m : modules) one = one && m == modules.front();
        if (one) label = modules.front();
        else if (Ref<Element> ii = element_at(&script, sym::initinfo))
            label = clean(text_of(attr_of(*ii, sym::taskid)));
        js.name = pad_number(Value(int64_t(++n))) + "_" + label;
        suites.push_back(std::move(js));
    }
    return suites;
}

std::string badge_page(Element &suite, const Value &url) {
    Ref<Element> ii = element_at(&suite, sym::initinfo);
    std::string name = ii ? text_of(attr_of(*ii, sym::name)) : std::string();
    std::string title;
    // Only an http or https address becomes a link. For any other value the title is the escaped
    // name alone.
    if (url.is_text() && is_web_address(url.as_text())) {
        title = "<a href=\"";
        html_escape(title, url.as_text());
        title += "\">";
        html_escape(title, name);
        title += "</a>";
    } else {
        html_escape(title, name);
    }
    Ref<Element> held_summary = element_at(&suite, sym::summary);
    auto *s = dynamic_cast<Summary *>(held_summary.get());
    char rate[64];
    // The rate is shown with two decimals, 66.6667 as "66.67", and as "0.00" when the suite has no
    // summary.
    std::snprintf(rate, sizeof rate, "%.2f", s ? s->success_rate() : 0.0);
    std::string image;
    html_escape(image, badge_image_url());
    std::string p;
    p += "<style type='text/css'>\n";
    p += "    div#main-panel-content>table table{min-width:580px;}\n";
    p += "    div#main-panel-content>table table tbody td.tdFirst{width:141px;}\n";
    p += "    div#main-panel-content>table.tblReport {margin-top: 1em; margin-left: 1em;}\n";
    p += "</style>\n";
    p += "<table class='tblReport'>\n";
    p += "    <tbody>\n";
    p += "        <tr>\n";
    p += "            <td class='tdFirst'>\n";
    p += "                <img style=\"width: 48px; height: 48px;\n";
    p += "                           \"src=\n";
    p += "                           \"" + image + "\"\n";
    p += "                />\n";
    p += "            </td>\n";
    p += "            <td>\n";
    // `title` already holds markup and escaped text, so it goes in as it is; escaping it again
    // would show the link's tags as text.
    p += "                " + title + " (P: " + count_text(s, "passed") + ", Px: " + count_text(s, "passx") + ",\n";
    p += "                         F: " + count_text(s, "failed") + ",\n";
    p += "                         S: " + count_text(s, "skipped") + ", B: " + count_text(s, "blocked") + ",\n";
    p += "                         E: " + count_text(s, "errored") + ", A: " + count_text(s, "aborted") + ")\n";
    p += "                <br /><b>Success Rate</b>: " + std::string(rate) + "%\n";
    p += "            </td>\n";
    p += "        </tr>\n";
    p += "    </tbody>\n";
    p += "</table>";
    return p;
}

}  // namespace kiv::writers
