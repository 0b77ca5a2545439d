#include "element/element.h"

#include <algorithm>

#include "errors/interrupt.h"
#include "errors/pytexts.h"
#include "os/files.h"
#include "value/clock.h"
#include "value/texts.h"

namespace kiv {

// ---------------------------------------------------------------------------------------------
// The base class.

const ClassSpec Element::spec{{
    .name = "KivReportElement",
    .module = "tavrin.kivreport.toplevel.kivreportelement",
    .doc = "Base of every report element: fields as attributes, XML, lifecycle and log slices.",
    .defaults = {{sym::date_format, Value("%Y-%m-%dT%H:%M:%S")},
                 {sym::NO_VALUE, Value("NA")},
                 {sym::NO_TAG, Value("notag")},
                 {sym::tag, Value("notag")},
                 {sym::attrs, Value()},
                 {sym::isstarted, Value(false)},
                 {sym::isstopped, Value(false)},
                 {sym::parent, Value()}},
}};

// ---------------------------------------------------------------------------------------------
// Depth of nested walks. Thread-local: each server or interpreter thread walks its own trees.

namespace {
thread_local int g_depth = 0;

/// Microseconds of a date-time on one time line; naive and aware values cannot be compared.
int64_t timeline_us(const DateTime &d, bool aware_expected, const char *op) {
    if (d.utcoffset_us.has_value() != aware_expected)
        throw ElementError(ElementError::Kind::Type, pytext::naive_and_aware(op));
    return d.wall_us() - d.utcoffset_us.value_or(0);
}

}  // namespace

DepthGuard::DepthGuard() {
    if (g_depth >= kMaxElementDepth)
        throw ElementError(ElementError::Kind::Recursion,
                           "element tree nested deeper than " + std::to_string(kMaxElementDepth) + " levels");
    ++g_depth;
    // Python code that a level runs (a replaced operation) may walk again: both count against one limit.
    try {
        guard_.emplace(" in a walk of nested elements");
    } catch (...) {
        --g_depth;
        throw;
    }
}
DepthGuard::~DepthGuard() {
    guard_.reset();
    --g_depth;
}

std::string_view safe_text(const Value &v, std::string &scratch) {
    if (v.is_text()) return v.as_text();
    scratch = safe_str(v);
    return scratch;
}

namespace {

std::string text_or_repr(const Value &v) {
    // A value that holds itself ends here: past the recursion limit no fallback would fare better.
    try {
        return v.str();
    } catch (const RecursionLimit &) {
        throw;
    } catch (...) {
        before_going_on();
    }
    try {
        return v.repr();
    } catch (const RecursionLimit &) {
        throw;
    } catch (...) {
        before_going_on();
    }
    return "<unprintable " + v.type_name() + " object>";
}

}  // namespace

std::string safe_str(const Value &v) {
    // The text forms of a foreign value, an element or a container may run code that drops `v` from
    // the field or container it lives in, before the next form is tried: a copy holds it meanwhile.
    if (const Kind k = v.kind(); k >= Kind::List && k != Kind::Packed) return text_or_repr(Value(v));
    return text_or_repr(v);
}

void text_entries(const Dict &d, xml::Attrs &out, bool none_as_empty) {
    out.reserve(out.size() + d.items.size());
    // Indexed and sized at each entry: a value's text form may run code that changes `d` (held
    // by the copy taken for it), and the walk then goes on with what `d` holds.
    for (size_t i = 0; i < d.items.size(); ++i) {
        const auto &[k, v] = d.items[i];
        if (v.is_text() || (none_as_empty && v.is_none())) {
            out.emplace_back(k, v.is_text() ? v.as_text() : std::string_view());
            continue;
        }
        std::string key(k);
        const Value held(v);
        out.emplace_back(std::move(key), safe_str(held));
    }
}

// ---------------------------------------------------------------------------------------------
// Fields.

Element::LinkCell Element::no_parent_{nullptr, 1, nullptr};

void Element::unlink(LinkCell *c) {
    if (c && c != &no_parent_ && --c->links == 0) delete c;
}

Element::LinkCell *Element::make_own_cell() const {
    auto *cell = new LinkCell{const_cast<Element *>(this), 1, parent_cell()};
    link_ = reinterpret_cast<uintptr_t>(cell) | kOwnCell;
    return cell;
}

Element::~Element() {
    // The children's links are cut before anything is dropped: code that a release runs (even one the
    // binding defers) must find that this element is gone, never reach it through a child.
    LinkCell *up = parent_cell();
    if (LinkCell *own = own_cell()) {
        own->target = nullptr;
        own->up = nullptr;
        unlink(own);
    }
    unlink(up);
}

const Value *Element::own(Sym s) const {
    size_t i = fields_.index_of(s);
    if (i == Fields::npos) return nullptr;
    if (fields_.deferred(i)) make_deferred(i);
    return &fields_.value_at(i);
}

Value *Element::own(Sym s) {
    size_t i = fields_.index_of(s);
    if (i == Fields::npos) return nullptr;
    if (fields_.watched(i)) note_watched_write();  // the caller may change it
    if (fields_.deferred(i)) make_deferred(i);
    return &fields_.value_for_change(i);  // a field at its class's value gets a copy of its own to change
}

const Value *Element::watch(Sym s) const {
    const Value *v = own(s);
    if (v) fields_.set_watched(fields_.index_of(s));
    return v;
}

const Element::Fields &Element::own_fields() const {
    for (size_t i = 0; i < fields_.size(); ++i)
        if (fields_.deferred(i)) make_deferred(i);
    return fields_;
}

const Value *Element::peek(Sym s) const {
    if (const Value *v = fields_.find(s)) return v;
    return class_default(s);
}

void Element::make_deferred(size_t i) const {
    const FieldInit *f = fields_.deferred_decl(i);
    if (!f) f = class_spec().field_init(fields_.sym_at(i));
    KIV_ASSERT(f, "a deferred field has its declaration");
    // Stored (which settles the slot) before the stand-in or record is dropped, so that nothing
    // reached from here sees it again.
    const Value &cur = fields_.value_at(i);
    fields_.store_at(i, cur.kind() == Kind::Packed ? unpack(*f, cur) : made_from(*f));
}

Value Element::made_from(const FieldInit &f) {
    return f.from == FieldInit::From::Child ? element_value(f.child()) : fresh_default(f.value);
}

void Element::set_deferred(const FieldInit &f, Value standin) {
    note_if_watched_change(f.name, standin);
    if (!fields_.assign_deferred(f.name, std::move(standin))) set(f.name, made_from(f));
}

void Element::note_if_watched_change(Sym s, const Value &v) const {
    // Assigning a watched field the value it holds changes nothing a cache read.
    if (size_t i = fields_.index_of(s); i != Fields::npos && fields_.watched(i))
        if (const Value &cur = fields_.value_at(i); !(cur.kind() == v.kind() && cur.equals(v))) note_watched_write();
}

void Element::set(Sym s, Value v) {
    if (ChangeLog *log = ChangeLog::current()) log->field(*this, s);
    if (s == sym::parent) {
        Element *p = v.is_element() ? v.as_element() : nullptr;
        set_parent(p);
        return;
    }
    note_if_watched_change(s, v);
    // A deferred field that is assigned is never made: the new value replaces its stand-in.
    fields_.assign(s, std::move(v));
}

void Element::clear_fields() {
    while (!fields_.empty()) {
        Value gone = fields_.erase_at(fields_.size() - 1);  // dropped after its slot is gone
    }
}

bool Element::erase(Sym s) {
    if (ChangeLog *log = ChangeLog::current()) log->field(*this, s);
    if (s == sym::parent) {
        LinkCell *up = parent_cell();
        if (!up) return false;
        set_parent_cell(nullptr);
        unlink(up);
        return true;
    }
    size_t i = fields_.index_of(s);
    if (i == Fields::npos) return false;
    if (fields_.watched(i)) note_watched_write();
    Value gone = fields_.erase_at(i);  // dropped once the element is whole again
    return true;
}

const Value *Element::find(Sym s) const {
    if (const Value *v = own(s)) return v;
    return class_default(s);
}

const Value &Element::get(Sym s) const {
    if (const Value *v = find(s)) return *v;
    throw ElementError(ElementError::Kind::Attribute, pytext::no_attribute(type_as_str(), sym_name(s)));
}

Dict &Element::own_dict(Sym s) {
    if (Value *v = own(s); v && v->is_dict()) return v->as_dict();
    const Value *shared = class_default(s);
    Ref<Dict> d(shared && shared->is_dict() ? new Dict(shared->as_dict()) : new Dict());
    set(s, Value(d));
    return *d;
}

void Element::set_entry(Sym s, std::string_view key, Value v) {
    ChangeLog *log = ChangeLog::current();
    if (Value *cur = own(s)) {
        if (cur->is_dict()) {
            if (log) log->entry(cur->as_dict(), key);
            return cur->as_dict().set(key, std::move(v));
        }
        if (cur->kind() == Kind::Foreign) {
            // Held: reading and assigning the entry run the interpreter, which may replace the field.
            Ref<Foreign> mapping(&cur->as_foreign());
            if (log) log->entry(*mapping, key);
            ChangeLog::Paused callers_code;
            if (mapping->set_mapping_entry(key, v)) return;
        }
    }
    Dict &d = own_dict(s);
    if (log) log->entry(d, key);
    d.set(key, std::move(v));
}

bool Element::deferred_entry_holds(Sym s, std::string_view key, const Value &v) const {
    size_t i = fields_.index_of(s);
    if (i == Fields::npos || !fields_.deferred(i) || !fields_.value_at(i).is_dict()) return false;
    const Value *cur = fields_.value_at(i).as_dict().find(key);
    return cur && reads_as(v, *cur);
}

// ---------------------------------------------------------------------------------------------
// XML.

Value Element::get_tag() const { return get(sym::tag); }

Value Element::get_attrs() const {
    const Value *v = peek(sym::attrs);  // writers read it; the Python face makes the field first
    return v ? *v : Value();
}

bool Element::is_child_field(Sym s) {
    return s != sym::tag && s != sym::attrs && s != sym::isstarted && s != sym::isstopped && s != sym::parent;
}

namespace {

/// The names in the list `names`. A name that is no text is interned by its text form, which may
/// run code that changes the list (held meanwhile): the walk goes on with what the list holds.
void names_in(const Value &names, std::vector<Sym> &out) {
    const Ref<List> list(&names.as_list());
    std::string scratch;
    for (size_t i = 0; i < list->items.size(); ++i) {
        const Value &n = list->items[i];
        out.push_back(intern(n.is_text() ? std::string_view(n.as_text()) : safe_text(Value(n), scratch)));
    }
}

}  // namespace

void Element::child_names(std::vector<Sym> &out) const {
    if (const Value *c = own(sym::children)) {
        if (!c->is_list()) throw ElementError(ElementError::Kind::Type, "children must be a list of field names");
        return names_in(*c, out);
    }
    if (const Value *c = class_default(sym::children)) {
        if (!c->is_list()) throw ElementError(ElementError::Kind::Type, "children must be a list of field names");
        if (const ClassSpec *owner = class_spec().children_owner(c))
            out.insert(out.end(), owner->children->begin(), owner->children->end());
        else names_in(*c, out);
        return;
    }
    for (const auto &kv : fields_)
        if (is_child_field(kv.first)) out.push_back(kv.first);
}

void Element::set_parent(Element *parent) {
    LinkCell *cell = &no_parent_;
    if (parent) {
        cell = parent->own_cell();
        if (!cell) cell = parent->make_own_cell();
        ++cell->links;
    }
    LinkCell *old = parent_cell();
    set_parent_cell(cell);
    unlink(old);
}

Held<Element> Element::get_parent() const {
    LinkCell *up = parent_cell();
    return up ? up->target : nullptr;
}

void Element::unicode_attrs(xml::Attrs &out) const {
    Value a = get_attrs();
    if (a.is_dict()) return text_entries(a.as_dict(), out);
    // A mapping with keys that are not texts: each key in its text form, in its place.
    std::vector<std::pair<Value, Value>> items;
    if (a.kind() != Kind::Foreign || !a.as_foreign().mapping_items(items)) return;  // no mapping: none
    for (const auto &[k, v] : items)
        out.emplace_back(k.is_text() ? k.as_text() : safe_str(k), v.is_text() ? v.as_text() : safe_str(v));
}

void Element::generate_dom(xml::Sink &sink) {
    DepthGuard depth;
    xml::Attrs attrs;
    unicode_attrs(attrs);
    Value tag = get_tag();
    std::string scratch;
    sink.start_element(safe_text(tag, scratch), attrs);
    std::vector<Sym> names;
    child_names(names);
    for (Sym s : names) {
        Value link;
        const Value *f = field_for_walk(s, link);
        switch (f->kind()) {
        case Kind::None: break;
        case Kind::Element: {
            Ref<Object> child(f->as_element<Object>());
            if (child) static_cast<Element *>(const_cast<Object *>(child.get()))->generate_dom(sink);
            break;
        }
        // Written from the record, so that writing leaves the child packed.
        case Kind::Packed: write_packed(sink, s, *f); break;
        case Kind::List:
            if (!f->as_list().is_tuple) {
                Ref<List> list(&f->as_list());
                for (size_t i = 0; i < list->items.size(); ++i) {
                    Value item = list->items[i];
                    if (item.is_element() && item.as_element()) item.as_element()->generate_dom(sink);
                    else if (!item.is_none()) write_simple(sink, sym_name(s), item);
                }
                break;
            }
            [[fallthrough]];
        default:
            link = Value();  // what it held is read again there
            generate_simple_elt_dom(sink, s);
        }
    }
    sink.end_element();
}

void Element::generate_simple_elt_dom(xml::Sink &sink, Sym child) {
    Value link;
    write_simple(sink, sym_name(child), *field_for_walk(child, link));
}

const Value *Element::field_for_walk(Sym s, Value &link) const {
    // `_parent` lives in the weak link, not in the field table; a class that names it in `children`
    // writes the parent it was linked to.
    if (LinkCell *up = parent_cell(); s == sym::parent && up) {
        link = element_value(up->target);
        return &link;
    }
    // An untouched deferred field is written from its stand-in, which writes the same XML as the
    // value it stands for; writing makes nothing. A packed dictionary is written from a copy.
    if (const Value *v = peek(s)) {
        if (v->kind() != Kind::Packed || packs_element(s)) return v;
        link = read_packed(s, *v);
        return &link;
    }
    // A name in `children` may be a read-only attribute that the class computes.
    for (const ClassSpec *c = &class_spec(); c; c = c->base)
        for (const PropertySpec &p : c->properties)
            if (p.name == sym_name(s)) {
                link = p.get(*this);
                return &link;
            }
    return &get(s);
}

std::string Element::simple_text(const Value &v) const {
    switch (v.kind()) {
    case Kind::Bool: return v.as_bool() ? "1" : "0";
    case Kind::Int:
    case Kind::Real:
    case Kind::Text: return v.str();
    case Kind::DateTime: {
        // Read first: the format's text form may run code that drops `v` from its field.
        const DateTime d = v.as_datetime();
        const Value *fmt = find(sym::date_format);
        std::string f = fmt ? (fmt->is_text() ? fmt->as_text() : safe_str(*fmt)) : "%Y-%m-%dT%H:%M:%S";
        return format_datetime(d, f);
    }
    case Kind::TimeSpan: return format_timedelta(v.as_timespan());
    case Kind::None: return "";
    default: return safe_str(v);
    }
}

void Element::write_simple(xml::Sink &sink, std::string_view tag, const Value &v) const {
    std::string text = simple_text(v);
    sink.start_element(tag, {});
    // Also when empty: the element tree gives the element an empty text, not none; the writers
    // write nothing for it.
    sink.text(text);
    sink.end_element();
}

std::string Element::type_as_str() const {
    std::string full = class_full_name();
    size_t dot = full.rfind('.');
    if (dot == std::string::npos) return "UnkownKivReportElement";
    return full.substr(dot + 1);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle.

void Element::start() {
    if (has(sym::starttime)) {
        DateTime t = now();
        t.microsecond = 0;
        set(sym::starttime, Value(t));
    }
    set(sym::isstarted, Value(true));
}

void Element::stop() {
    if (has(sym::stoptime)) {
        DateTime t = now();
        set(sym::stoptime, Value(t));
        if (has(sym::runtime)) {
            const Value *st = find(sym::starttime);
            if (!st || st->kind() != Kind::DateTime)
                throw ElementError(
                    ElementError::Kind::Type,
                    pytext::bad_operands("-", "datetime.datetime", st ? st->type_name() : std::string("NoneType")));
            DateTime a = t, b = st->as_datetime();
            a.microsecond = b.microsecond = 0;
            bool aware = a.utcoffset_us.has_value();
            int64_t span = timeline_us(a, aware, "subtract") - timeline_us(b, aware, "subtract");
            set(sym::runtime, Value(TimeSpan{span}));
        }
    }
    set(sym::isstopped, Value(true));
}

bool Element::isstarted() const {
    const Value *v = find(sym::isstarted);
    return v && v->truthy();
}

bool Element::isstopped() const {
    const Value *v = find(sym::isstopped);
    return v && v->truthy();
}

Value Element::get_logging_mode() const {
    // Capped: a parent chain that was made into a loop must not hang the caller.
    Held<Element> e = const_cast<Element *>(this);
    for (int hops = 0; e && hops <= kMaxElementDepth; ++hops) {
        if (const Value *v = e->find(sym::logging)) return *v;
        e = e->get_parent();
    }
    return Value(int(LoggingMode::SingleFile));
}

Value Element::get_logfile() const {
    if (const Value *v = find(sym::logfile)) return *v;
    if (const Value *ii = find(sym::initinfo); ii && ii->is_element() && ii->as_element())
        if (const Value *lf = ii->as_element()->find(sym::logfile)) return *lf;
    return Value();
}

std::string Element::get_logfilepath() const {
    Value lf = get_logfile();
    if (!lf.is_element() || !lf.as_element()) return "";
    const Value *fp = lf.as_element()->find(sym::filepath);
    if (!fp || fp->is_none()) return "";
    return fp->is_text() ? fp->as_text() : safe_str(*fp);
}

void Element::start_logfile(const std::string &filepath) {
    Value lfv = get_logfile();
    if (!lfv.is_element() || !lfv.as_element()) return;
    Element *lf = lfv.as_element();
    lf->set(sym::filepath, Value(filepath));
    int64_t size = 0;
    try {
        size = get_file_size(filepath);
    } catch (const std::system_error &) {
        size = 0;  // a missing or unreadable log file starts its slice at 0
    }
    lf->set_entry(sym::attrs, "begin", Value(size));
}

void Element::stop_logfile() {
    Value lfv = get_logfile();
    if (!lfv.is_element() || !lfv.as_element()) return;
    Element *lf = lfv.as_element();
    int64_t begin = 0;
    if (const Value *attrs = lf->find(sym::attrs)) {
        if (attrs->is_dict())
            if (const Value *b = attrs->as_dict().find("begin")) {
                if (b->is_int()) begin = b->as_int();
                else if (b->is_text()) {
                    auto n = parse_decimal(b->as_text());
                    if (!n) throw ElementError(ElementError::Kind::Value, pytext::bad_int_literal(b->repr()));
                    begin = *n;
                } else {
                    throw ElementError(ElementError::Kind::Type,
                                       "log slice begin must be an integer or decimal text, not '" + b->type_name() +
                                           "'");
                }
            }
    }
    int64_t current = -1;
    try {
        const Value *fp = lf->find(sym::filepath);
        if (fp && fp->is_text()) current = get_file_size(fp->as_text());
    } catch (const std::system_error &) {
        current = -1;
    }
    int64_t size = current < 0 ? -1 : current - begin;
    lf->set_entry(sym::attrs, "size", Value(size < 0 ? int64_t(-1) : size));
}

bool Element::less(const Element &other) const {
    const Value *a = find(sym::starttime), *b = other.find(sym::starttime);
    if (!a || !b || a->kind() != Kind::DateTime || b->kind() != Kind::DateTime)
        throw ElementError(ElementError::Kind::Type,
                           pytext::not_comparable("<", a ? a->type_name() : std::string("NoneType"),
                                                  b ? b->type_name() : std::string("NoneType")));
    bool aware = a->as_datetime().utcoffset_us.has_value();
    return timeline_us(a->as_datetime(), aware, "compare") < timeline_us(b->as_datetime(), aware, "compare");
}

}  // namespace kiv
