/*
 * Builds the records of a test run as trees of elements: a constructor fills a record's fields
 * with defaults and child records, and set_args, where a class has one, later copies in the parts
 * of a request that the record knows. All state lives in element fields, read with find and
 * written with set or own. A field can come to hold another kind of value than the constructor
 * gave it, so the code checks the kind before it goes down into a child or list. Lookups walk
 * those fields in a fixed order and return the first match, or null.
 */
#include "element/containers.h"

#include "element/utils.h"

namespace kiv {

namespace {

Value new_list() { return Value::list(); }

// Turns the names into text values and keeps their order.
Value children_list(std::initializer_list<const char *> names) {
    std::vector<Value> items;
    for (const char *n : names) items.emplace_back(n);
    return Value::list(std::move(items));
}

// Hangs every class made here directly under Element. Without defaults the class info gets an
// empty list of them; only TestSuite and TestScript pass some.
const ClassInfo *new_info(const char *name, const char *module, std::vector<std::pair<Sym, Value>> defaults = {}) {
    return make_class_info(name, module, &Element::class_info(), std::move(defaults));
}

// Compares exactly, case included. A null pointer or a value that is not text is never equal, so
// an id stored as the number 7 does not match "7".
bool text_equals(const Value *v, std::string_view s) { return v && v->is_text() && v->as_text() == s; }

/// First element of the list field `list` of `owner` whose field `key` holds `id`.
Element *find_by(const Element &owner, Sym list, Sym key, std::string_view id) {
    // A missing field and one that is not a list both count as no match. That lets get_subtest
    // pass over test cases without a subtests list.
    const Value *l = owner.find(list);
    if (!l || !l->is_list()) return nullptr;
    for (const Value &item : l->as_list().items)
        if (item.is_element() && item.as_element() && text_equals(item.as_element()->find(key), id))
            return item.as_element();
    return nullptr;
}

}  // namespace

// Looks each symbol up in the request by its text name. A key missing from the request leaves the
// field as it was, so partial requests can follow one another. With keys path and version and a
// request of path and size, path is set, version keeps its value and size is dropped.
void set_known(Element &e, const Dict &kw, std::initializer_list<Sym> keys) {
    for (Sym k : keys)
        if (const Value *v = kw.find(sym_name(k))) e.set(k, *v);
}

// Searches the fields in the order given, each to its end before the next, so the order of `lists`
// decides which of two equal handlers is returned.
Element *find_handler(const Element &owner, std::initializer_list<Sym> lists, std::string_view tag,
                      std::string_view name) {
    for (Sym l : lists) {
        const Value *v = owner.find(l);
        if (!v) continue;
        // Both tag and name must match as text. Items that are not elements, or hold a null one,
        // are passed over before anything is read from them.
        auto matches = [&](const Value &item) {
            if (!item.is_element() || !item.as_element()) return false;
            Element *e = item.as_element();
            Value t = e->get_tag();
            return t.is_text() && t.as_text() == tag && text_equals(e->find(sym::name), name);
        };
        // A field may also hold a single element instead of a list, as reporthandler can; it is
        // then tested by itself. A field with an empty value fails the match and the search goes
        // on.
        if (v->is_list()) {
            for (const Value &item : v->as_list().items)
                if (matches(item)) return item.as_element();
        } else if (matches(*v)) {
            return v->as_element();
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------

const ClassInfo &LogFile::class_info() {
    // Built on the first call and kept until the program ends; the language runs a static's
    // initialiser once, even with several threads. The other class_info functions work the same
    // way.
    static const ClassInfo *i = new_info("LogFile", "tavrin.kivreport.infra");
    return *i;
}
// `ci` defaults to this class's own info; a caller can pass another one, which goes straight to
// Element. The other constructors here do the same.
LogFile::LogFile(std::string filepath, const ClassInfo *ci) : Element(ci) {
    set(sym::tag, Value("logfile"));
    // `begin` and `size` are entries of the attrs dictionary, not fields. Setting fields of those
    // names on the element would leave these entries unchanged.
    Ref<Dict> a(new Dict());
    a->set("begin", Value(0));
    a->set("size", Value(-1));
    set(sym::attrs, Value(a));
    set(sym::filepath, Value(std::move(filepath)));
}

const ClassInfo &XRef::class_info() {
    static const ClassInfo *i = new_info("XRef", "tavrin.kivreport.infra");
    return *i;
}
XRef::XRef(const ClassInfo *ci) : Element(ci) {
    set(sym::tag, Value("xref"));
    set(intern("file"), Value(""));
}

const ClassInfo &Id::class_info() {
    static const ClassInfo *i = new_info("Id", "tavrin.kivreport.initinfo.id");
    return *i;
}
Id::Id(const ClassInfo *ci) : Element(ci) {
    set(sym::tag, Value("id"));
    Ref<Dict> a(new Dict());
    a->set("name", Value(""));
    set(sym::attrs, Value(a));
    set(sym::idtypechoice, Value(""));
    set(sym::idtypevalue, Value(""));
    set(sym::variance, Value(""));
}
// The three idtype and variance keys become fields, but `name` goes into the attrs dictionary,
// where the constructor put its empty default. Adding `name` to the set_known list would create a
// separate field and leave the attribute stale.
void Id::set_args(const Dict &kw) {
    set_known(*this, kw, {sym::idtypechoice, sym::idtypevalue, sym::variance});
    if (const Value *n = kw.find("name")) own_dict(sym::attrs).set("name", *n);
}

const ClassInfo &Script::class_info() {
    static const ClassInfo *i = new_info("Script", "tavrin.kivreport.testscriptinitinfo.script");
    return *i;
}
Script::Script(const ClassInfo *ci) : Element(ci) {
    set(sym::tag, Value("script"));
    set(sym::name, Value(""));
    set(sym::path, Value(""));
    set(sym::version, Value(""));
}

const ClassInfo &InitInfo::class_info() {
    static const ClassInfo *i = new_info("InitInfo", "tavrin.kivreport.initinfo");
    return *i;
}
// SuiteInitInfo and ScriptInitInfo carry the same tag, "initinfo", so the tag alone does not tell
// the three types apart.
InitInfo::InitInfo(const ClassInfo *ci) : Element(ci) {
    set(sym::tag, Value("initinfo"));
    set(sym::id, element_value(new Id()));
    set(sym::logfile, element_value(new LogFile()));
    set(sym::xref, element_value(new XRef()));
    // platform, interface and dut get no default here; set_args sets them only when a request
    // brings them.
    for (Sym s : {sym::name, sym::description, sym::pargs, sym::swversion, sym::hwversion, sym::fwversion,
                  sym::tstversion})
        set(s, Value(""));
}
// Plain keys are copied as fields. The sub-dictionaries id, xref and logfile are instead merged
// into the child elements already in place, so a request with only some of their keys keeps the
// rest.
void InitInfo::set_args(const Dict &kw) {
    set_known(*this, kw,
              {sym::name, sym::description, sym::pargs, sym::swversion, sym::hwversion, sym::fwversion,
               sym::tstversion, sym::platform, sym::interface, sym::dut});
    // Needs a real Id, because its set_args also handles the name attribute. The cast gives null
    // for a null element or another type, and the sub-dictionary is then ignored.
    if (const Value *d = kw.find("id"); d && d->is_dict())
        if (const Value *idv = find(sym::id); idv && idv->is_element())
            if (auto *id = dynamic_cast<Id *>(idv->as_element())) id->set_args(d->as_dict());
    if (const Value *d = kw.find("xref"); d && d->is_dict())
        if (const Value *x = find(sym::xref); x && x->is_element() && x->as_element())
            set_known(*x->as_element(), d->as_dict(), {intern("file")});
    // Only filepath is taken from the request; begin and size in the log file's attributes stay as
    // they are.
    if (const Value *d = kw.find("logfile"); d && d->is_dict())
        if (const Value *lf = find(sym::logfile); lf && lf->is_element() && lf->as_element())
            set_known(*lf->as_element(), d->as_dict(), {sym::filepath});
}

const ClassInfo &RunInfo::class_info() {
    static const ClassInfo *i = new_info("RunInfo", "tavrin.kivreport.runinfo");
    return *i;
}
RunInfo::RunInfo(const ClassInfo *ci) : Element(ci) {
    set(sym::tag, Value("runinfo"));
    set(sym::userfields, new_list());
    set(sym::aborts, new_list());
    set(sym::pauses, new_list());
    set(sym::errors, new_list());
    set(sym::diags, element_value(new PlainList(Value("diag"))));
    set(sym::comments, element_value(new PlainList(Value("comment"))));
}
// Adds to what is there instead of replacing it: two calls that each bring `abort` leave two items
// in aborts.
void RunInfo::set_args(const Dict &kw) {
    // Appends one value to a list field. If the field is missing or holds something other than a
    // list, a new list takes its place first, and whatever was there is dropped.
    auto append_to = [&](Sym list, const Value &v) {
        Value *l = own(list);
        if (!l || !l->is_list()) {
            set(list, new_list());
            // The pointer must be fetched again after set, as the earlier one was null or led to a
            // value that was not a list.
            l = own(list);
        }
        l->as_list().items.push_back(v);
    };
    // Does the same for fields that hold a PlainList element, whose items go in through its own
    // append. `tag` is used only when a new PlainList has to be made.
    auto append_plain = [&](Sym field, const char *tag, const Value &v) {
        const Value *pl = find(field);
        PlainList *p = pl && pl->is_element() ? dynamic_cast<PlainList *>(pl->as_element()) : nullptr;
        if (!p) {
            p = new PlainList(Value(tag));
            set(field, element_value(p));
        }
        p->append(v);
    };
    // Request keys are singular and the fields plural, so set_known cannot serve here. A list
    // given under abort, pause, userField or error is pushed as one item, not spread out.
    if (const Value *v = kw.find("abort")) append_to(sym::aborts, *v);
    if (const Value *v = kw.find("pause")) append_to(sym::pauses, *v);
    if (const Value *v = kw.find("userField")) append_to(sym::userfields, *v);
    if (const Value *v = kw.find("comment")) append_plain(sym::comments, "comment", *v);
    if (const Value *v = kw.find("diag")) append_plain(sym::diags, "diag", *v);
    if (const Value *v = kw.find("error")) append_to(sym::errors, *v);
}

const ClassInfo &Brix::class_info() {
    static const ClassInfo *i = new_info("Brix", "tavrin.kivreport.tsinitinfo.brixtree");
    return *i;
}
Brix::Brix(const ClassInfo *ci) : Element(ci) {
    set(sym::tag, Value("brix"));
    set(sym::path, Value(""));
    set(sym::version, Value(""));
    set(intern("packages"), new_list());
}
// A `packages` key is ignored here; packages come in through add_packages.
void Brix::set_args(const Dict &kw) { set_known(*this, kw, {sym::path, sym::version}); }
// Adds the items one by one after those already present, without looking for duplicates. An
// argument that is not a list adds nothing, though the field is still made a list if it was not
// one.
void Brix::add_packages(const Value &packages) {
    Sym s = intern("packages");
    Value *l = own(s);
    if (!l || !l->is_list()) {
        set(s, new_list());
        l = own(s);
    }
    if (packages.is_list())
        for (const Value &p : packages.as_list().items) l->as_list().items.push_back(p);
}

const ClassInfo &ErrWatch::class_info() {
    static const ClassInfo *i = new_info("ErrWatch", "tavrin.kivreport.tsinitinfo.params.report.errwatch");
    return *i;
}
ErrWatch::ErrWatch(const ClassInfo *ci) : Element(ci) {
    set(sym::tag, Value("errwatch"));
    set(intern("alignment"), Value());
    set(intern("traceback"), Value());
}

const ClassInfo &MaxBound::class_info() {
    static const ClassInfo *i = new_info("MaxBound", "tavrin.kivreport.tsinitinfo.params.maxbound");
    return *i;
}
MaxBound::MaxBound(const ClassInfo *ci) : Element(ci) {
    set(sym::tag, Value("max"));
    set(sym::errors, Value(10));
    set(intern("jobs"), Value(-1));
}

const ClassInfo &ReportParams::class_info() {
    // The registered name is "Report", not the C++ type's name. SuiteInitInfo, VantaRecord and
    // ScriptInitInfo differ from theirs too, so do not derive one name from the other.
    static const ClassInfo *i = new_info("Report", "tavrin.kivreport.tsinitinfo.params.report");
    return *i;
}
ReportParams::ReportParams(const ClassInfo *ci) : Element(ci) {
    set(sym::tag, Value("report"));
    for (Sym s : {sym::sort, sym::outofrange, sym::uniquesuites}) set(s, Value(false));
    // On from the start: its only request turns it off.
    set(sym::count_common_result_summary, Value(true));
    set(sym::errwatch, element_value(new ErrWatch()));
}

const ClassInfo &Params::class_info() {
    static const ClassInfo *i = new_info("Params", "tavrin.kivreport.tsinitinfo.params");
    return *i;
}
Params::Params(const ClassInfo *ci) : Element(ci) {
    set(sym::tag, Value("params"));
    set(sym::cli, Value(""));
    set(sym::rerun, Value(false));
    set(sym::uniquetid, Value(false));
    set(sym::max, element_value(new MaxBound()));
    set(sym::report, element_value(new ReportParams()));
}

const ClassInfo &SuiteInitInfo::class_info() {
    static const ClassInfo *i = new_info("TsInitInfo", "tavrin.kivreport.tsinitinfo");
    return *i;
}
SuiteInitInfo::SuiteInitInfo(const ClassInfo *ci) : Element(ci) {
    set(sym::tag, Value("initinfo"));
    // set_args accepts these same seven names; a new plain field needs an entry in both lists.
    for (Sym s : {sym::name, sym::jobid, sym::submitter, sym::user, sym::image, sym::testbed, sym::release})
        set(s, Value(""));
    set(sym::hosts, element_value(new PlainList(Value("host"))));
    set(sym::brix, element_value(new Brix()));
    set(sym::params, element_value(new Params()));
}
void SuiteInitInfo::set_args(const Dict &kw) {
    set_known(*this, kw, {sym::name, sym::jobid, sym::submitter, sym::user, sym::image, sym::testbed, sym::release});
    // Replaces the hosts as a whole, unlike the appending in RunInfo: ["a", "b"] followed by ["c"]
    // leaves only "c". An empty list clears them, while a value that is not a list leaves the old
    // hosts in place.
    if (const Value *h = kw.find("hosts"); h && h->is_list()) {
        auto *pl = new PlainList(Value("host"));
        for (const Value &x : h->as_list().items) pl->append(x);
        set(sym::hosts, element_value(pl));
    }
}

const ClassInfo &VantaRecord::class_info() {
    static const ClassInfo *i = new_info("Vanta", "tavrin.kivreport.vanta");
    return *i;
}
VantaRecord::VantaRecord(const ClassInfo *ci) : Element(ci) {
    set(sym::tag, Value("vanta"));
    set(sym::dnsname, Value(""));
    set(sym::post, Value());
    set(sym::bgPost, Value(false));
    set(sym::attributes, new_list());
}
// `attributes` is overwritten with the request's value, not merged with the list already there.
void VantaRecord::set_args(const Dict &kw) {
    set_known(*this, kw, {sym::dnsname, sym::post, sym::bgPost, sym::attributes});
}

const ClassInfo &ScriptInitInfo::class_info() {
    static const ClassInfo *i = new_info("TestScriptInitInfo", "tavrin.kivreport.testscriptinitinfo");
    return *i;
}
// The path is moved on into the LogFile child and is not kept as a field of this record.
ScriptInitInfo::ScriptInitInfo(std::string logfilepath, const ClassInfo *ci) : Element(ci) {
    set(sym::tag, Value("initinfo"));
    set(sym::taskid, Value(""));
    set(sym::kivhandlers, new_list());
    set(sym::script, element_value(new Script()));
    set(sym::pargs, Value(""));
    set(sym::logfile, element_value(new LogFile(std::move(logfilepath))));
}

// ---------------------------------------------------------------------------------------------

const ClassInfo &TestSuite::class_info() {
    // The child names go in as a class default, so they are given once for the class and not set
    // by each constructor call. They are plain text and must be spelled like the fields they name.
    static const ClassInfo *i =
        new_info("TestSuite", "tavrin.kivreport.testsuite",
             {{sym::children, children_list({"initinfo", "starttime", "stoptime", "runtime", "archivefile", "jobrun",
                                             "summary", "setuphandlers", "prerunhandlers", "postrunhandlers",
                                             "reporthandler", "clean", "abort", "mailEnclosures"})}});
    return *i;
}
// The start time is taken at construction, so create the suite when the run begins. Stop time,
// runtime, job run and summary begin as empty values.
TestSuite::TestSuite(const ClassInfo *ci) : Element(ci) {
    set(sym::tag, Value("testsuite"));
    set(sym::starttime, Value(now()));
    set(sym::stoptime, Value());
    set(sym::runtime, Value());
    set(sym::archivefile, Value(""));
    set(sym::initinfo, element_value(new SuiteInitInfo()));
    set(sym::jobrun, Value());
    set(sym::summary, Value());
    set(sym::clean, Value(false));
    set(sym::setuphandlers, new_list());
    set(sym::prerunhandlers, new_list());
    set(sym::postrunhandlers, new_list());
    set(sym::reporthandler, Value());
    set(intern("abort"), Value());
    set(intern("mailEnclosures"), Value());
    set(sym::vanta, element_value(new VantaRecord()));
}
// Handles the suite's own fields only; nothing is passed down to the initinfo or vanta children,
// which have their own set_args.
void TestSuite::set_args(const Dict &kw) {
    set_known(*this, kw, {sym::archivefile, intern("abort"), intern("mailEnclosures")});
}
Element *TestSuite::get_infrahandler(std::string_view tag, std::string_view name) const {
    // Setup handlers are searched first, then prerun, postrun and last the report handler, which
    // begins as an empty value and not as a list.
    return find_handler(*this, {sym::setuphandlers, sym::prerunhandlers, sym::postrunhandlers, sym::reporthandler},
                        tag, name);
}

const ClassInfo &TestScript::class_info() {
    static const ClassInfo *i =
        new_info("TestScript", "tavrin.kivreport.testscript",
             {{sym::children, children_list({"initinfo", "starttime", "stoptime", "runtime", "commonSetup",
                                             "pretesthandlers", "testcases", "commonVerify", "commonModify",
                                             "commonCleanup", "posttesthandlers", "summary"})}});
    return *i;
}
// The log path ends up two levels down, in the logfile of the initinfo child. As in TestSuite, the
// start time is the moment of construction.
TestScript::TestScript(std::string logfilepath, Value logging_mode, const ClassInfo *ci) : Element(ci) {
    set(sym::tag, Value("testscript"));
    set(sym::logging, std::move(logging_mode));
    set(sym::starttime, Value(now()));
    set(sym::stoptime, Value());
    set(sym::runtime, Value());
    set(sym::initinfo, element_value(new ScriptInitInfo(std::move(logfilepath))));
    set(sym::testcases, new_list());
    // Common sections are lists (at most one section each), as the writers walk them.
    for (Sym s : {sym::commonSetup, sym::commonVerify, sym::commonModify, sym::commonCleanup}) set(s, new_list());
    set(sym::pretesthandlers, new_list());
    set(sym::posttesthandlers, new_list());
    set(sym::summary, Value());
}
// taskid is the only key used, and it is stored in the initinfo child, not in the script itself.
// Without an element there, the key is ignored.
void TestScript::set_args(const Dict &kw) {
    if (const Value *t = kw.find("taskid"))
        if (const Value *ii = find(sym::initinfo); ii && ii->is_element() && ii->as_element())
            ii->as_element()->set(sym::taskid, *t);
}
// Compares the `tcid` field of the test cases in list order; with duplicate ids the first one is
// returned.
Element *TestScript::get_testcase(std::string_view tcid) const { return find_by(*this, sym::testcases, intern("tcid"), tcid); }
Element *TestScript::get_testsegment(std::string_view sectionid) const {
    // Only these four names are accepted as section ids, so an id such as "testcases" gives null
    // even though the script has a field of that name.
    for (Sym s : {sym::commonSetup, sym::commonVerify, sym::commonModify, sym::commonCleanup}) {
        if (sym_name(s) != sectionid) continue;
        const Value *v = find(s);
        if (!v) return nullptr;
        // Takes a section stored directly as an element as well as one in a list. From a list the
        // first real element is returned; an empty list gives null.
        if (v->is_element()) return v->as_element();
        if (v->is_list())
            for (const Value &item : v->as_list().items)
                if (item.is_element() && item.as_element()) return item.as_element();
        return nullptr;
    }
    return nullptr;
}
// Goes through the test cases in order and looks at the direct subtests of each. If two test cases
// have a subtest with the same id, the one in the earlier test case is returned.
Element *TestScript::get_subtest(std::string_view subtcid) const {
    const Value *tcs = find(sym::testcases);
    if (!tcs || !tcs->is_list()) return nullptr;
    for (const Value &tc : tcs->as_list().items)
        if (tc.is_element() && tc.as_element())
            if (Element *st = find_by(*tc.as_element(), intern("subtests"), intern("subtcid"), subtcid)) return st;
    return nullptr;
}
Element *TestScript::get_infrahandler(std::string_view tag, std::string_view name) const {
    // Handlers run before the tests are searched ahead of those run after them, so a pretest
    // handler wins when both lists hold the same tag and name.
    return find_handler(*this, {sym::pretesthandlers, sym::posttesthandlers}, tag, name);
}

}  // namespace kiv
