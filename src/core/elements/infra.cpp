// The specs and own operations of the infrastructure leaf elements.
#include "elements/infra.h"

#include "elements/names.h"
#include "errors/interrupt.h"
#include "os/files.h"
#include "value/texts.h"

// Field names that only this file uses.
namespace kiv::sym {
KIV_SYM(directory, "directory")
KIV_SYM(cause, "cause")
KIV_SYM(cause_options, "_cause_options")
}  // namespace kiv::sym

namespace kiv {

namespace {

Value slice_attrs() {
    Value a = Value::dict();
    a.as_dict().set("begin", Value(0));
    a.as_dict().set("size", Value(-1));
    return a;
}

Value texts(std::initializer_list<const char *> items) {
    std::vector<Value> out;
    for (const char *t : items) out.emplace_back(t);
    return Value::list(std::move(out));
}

bool not_none(const Value &v) { return !v.is_none(); }

}  // namespace

bool is_count(const Value &v) {
    if (v.is_bool() || v.is_int()) return true;
    return v.is_text() && parse_decimal(v.as_text()).has_value();
}

Value count_value(const Value &v) {
    if (v.is_bool()) return Value(int64_t(v.as_bool() ? 1 : 0));
    if (v.is_text())
        if (auto n = parse_decimal(v.as_text())) return Value(*n);
    return v;
}

// --- log file ---------------------------------------------------------------------------------

const ClassSpec LogFile::spec{{
    .name = "LogFile",
    .module = "tavrin.kivreport.infra",
    .base = &Element::spec,
    .doc = "Log-file pointer: the path of a run's log file and the slice of it that one section wrote.",
    .fields = {from_param(sym::tag, 0), field(sym::attrs, slice_attrs()), field(sym::filepath, "")},
    .params = {{param("tag", Value("logfile"))}},
    // Checked before the element is handed out; a slice number is an integer or its decimal text, and
    // a path is never nil.
    .init_kw = InitKw::SetArgs,
    .keys = {{key("begin", {TypeTag::Int, TypeTag::Text}).into_attr("begin").only_if(&is_count, kCountWanted),
              key("size", {TypeTag::Int, TypeTag::Text}).into_attr("size").only_if(&is_count, kCountWanted),
              key("filepath", TypeTag::Text).only_if(&not_none)}},
    .packed = {{sym::filepath}, {sym::attrs, "begin"}, {sym::attrs, "size"}},
}};

Value LogFile::get_logging_mode() const {
    // The parent's own operation answers, and that parent may be a log file asking its parent in
    // turn: the asks in progress on this thread share one hop budget, so a parent loop ends like
    // every other parent walk instead of recursing until the stack runs out.
    static thread_local int t_asking = 0;
    struct Asking {
        Asking() { ++t_asking; }
        ~Asking() { --t_asking; }
    };
    int hops = 0;
    for (Held<Element> p = get_parent(); p && hops < kMaxElementDepth && t_asking < kMaxElementDepth;
         p = p->get_parent(), ++hops) {
        Asking asking;
        try {
            return p->get_logging_mode();
        } catch (...) {
            // An ancestor that cannot answer is passed over; the next one up is asked.
            before_going_on();
        }
    }
    return Value(int64_t(LoggingMode::SingleFile));
}

void LogFile::generate_dom(xml::Sink &sink) {
    xml::Attrs attrs;
    unicode_attrs(attrs);
    Value tag = get_tag();
    std::string scratch;
    sink.start_element(safe_text(tag, scratch), attrs);
    const Value *fp = find(sym::filepath);
    if (fp && !fp->is_none()) {
        std::string name = get_file_name(safe_text(*fp, scratch));
        if (!name.empty()) sink.text(name);
    }
    sink.end_element();
}

// --- cross reference, checkpoint, image -------------------------------------------------------

const ClassSpec XRef::spec{{
    .name = "XRef",
    .module = "tavrin.kivreport.infra",
    .base = &Element::spec,
    .doc = "Cross reference to a place in a source file.",
    .fields = {from_param(sym::tag, 0), field(sym::file, "").kw(), field(sym::line, "").kw()},
    .params = {{param("tag", Value("xref"))}},
    .init_kw = InitKw::Accept,
    // An empty file or a line 0 keeps what was set before.
    .keys = {{key("file", TypeTag::Text).when_truthy(), key("line", TypeTag::Int).when_truthy()}},
    .packed = {{sym::file}, {sym::line}},
}};

const ClassSpec Checkpoint::spec{{
    .name = "Checkpoint",
    .module = "tavrin.kivreport.infra",
    .base = &Element::spec,
    .doc = "A named checkpoint with its result.",
    .tag = "checkpoint",
    .fields = {field(sym::name, "").kw(), field(sym::result, "").kw()},
    .init_kw = InitKw::Accept,
    .keys = {{key("name", TypeTag::Text), key("result", TypeTag::Text)}},
}};

const ClassSpec Image::spec{{
    .name = "Image",
    .module = "tavrin.kivreport.infra",
    .base = &Element::spec,
    .doc = "An image, by name and directory.",
    .tag = "image",
    .fields = {field(sym::name, "").kw(), field(sym::directory, "").kw()},
    .init_kw = InitKw::Accept,
    .keys = {{key("name", TypeTag::Text).mandatory(), key("directory", TypeTag::Text)}},
}};

// --- pause ------------------------------------------------------------------------------------

const ClassSpec Pause::spec{{
    .name = "Pause",
    .module = "tavrin.kivreport.infra",
    .base = &Element::spec,
    .doc = "One pause of the run: its condition, pause file, times and duration.",
    .tag = "pause",
    .fields = {stamp(sym::starttime), field(sym::condition, "").kw(), field(sym::pausefile, "").kw(),
               stamp(sym::stoptime), span(sym::runtime)},
    .init_kw = InitKw::Accept,
    .keys = {{key("condition", TypeTag::Text), key("pausefile", TypeTag::Text)}},
}};

void Pause::set_args(const Dict &kw) {
    Element::set_args(kw);  // a refused call neither changes nor starts the pause
    if (!isstarted()) start();
}

// --- error ------------------------------------------------------------------------------------

const ClassSpec ErrorType::spec{{
    .name = "ErrorType",
    .module = "tavrin.kivreport.infra",
    .base = &Element::spec,
    .doc = "An error of cause script, device or info, holding one log-file pointer.",
    .tag = "error",
    .fields = {field(sym::cause, "info").kw(), child<LogFile>(sym::logfile, {Value("info")}),
               field(sym::children, texts({"cause", "logfile"})),
               field(sym::cause_options, texts({"script", "device", "info"}))},
    .init_kw = InitKw::Accept,
    .keys = {{key("cause", TypeTag::Text).mandatory().allowed({"script", "device", "info"}),
              key("directory", TypeTag::Text).check_only()}},
}};

void ErrorType::generate_dom(xml::Sink &sink) {
    DepthGuard depth;
    Value tag = get_tag();
    std::string scratch;
    sink.start_element(safe_text(tag, scratch), {});
    const Value *lf = find(sym::logfile);
    if (lf && lf->is_element() && lf->as_element()) {
        Ref<Element> held(lf->as_element());  // its own writer may be Python code that replaces the field
        held->generate_dom(sink);
    } else if (lf && !lf->is_none()) {
        generate_simple_elt_dom(sink, sym::logfile);
    }
    sink.end_element();
}

}  // namespace kiv
