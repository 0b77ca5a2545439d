// What elements do from their class specs: build their fields, and check then apply set_args.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "element/element.h"
#include "errors/errors.h"
#include "errors/interrupt.h"
#include "value/clock.h"

namespace kiv {

Value fresh_default(const Value &v) {
    if (!v.is_list() && !v.is_dict()) return v;
    RecursionGuard guard(" while copying a default");
    if (v.is_list()) {
        std::vector<Value> items;
        items.reserve(v.as_list().items.size());
        for (const Value &x : v.as_list().items) items.push_back(fresh_default(x));
        Value out = Value::list(std::move(items));
        out.as_list().is_tuple = v.as_list().is_tuple;
        return out;
    }
    if (v.is_dict()) {
        Value out = Value::dict();
        for (const auto &[k, x] : v.as_dict().items) out.as_dict().set(k, fresh_default(x));
        return out;
    }
    return v;
}

namespace {

/// The stand-ins made so far. Never destroyed, so that they outlive every element sharing them
/// and stay reachable after the declarations themselves are gone at exit.
std::vector<Ref<Element>> &pristines() {
    static auto *kept = new std::vector<Ref<Element>>();
    return *kept;
}
std::mutex g_pristines_mutex;

}  // namespace

/// Made on first need and kept for the life of the process.
Value pristine_child(const FieldInit &f) {
    std::atomic_ref<Element *> slot(f.pristine);
    if (Element *p = slot.load(std::memory_order_acquire)) return element_value(p);
    Ref<Element> made(f.child());
    Element *expected = nullptr;
    if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
        std::lock_guard<std::mutex> lock(g_pristines_mutex);
        pristines().push_back(made);
        return element_value(made.get());
    }
    return element_value(expected);
}

namespace {

/// The layout of `spec`: the fields its build makes from the root class down, each at the place
/// where it is first made and with the value its last declaration gives every element.
FieldLayout *make_layout(const ClassSpec &spec) {
    const ClassSpec *chain[32];
    size_t depth = 0;
    for (const ClassSpec *c = &spec; c && depth < 32; c = c->base) chain[depth++] = c;
    auto *l = new FieldLayout();
    auto place = [&](Sym s) -> FieldLayout::Slot & {
        size_t j = l->index_of(s);
        if (j == FieldLayout::npos) {
            j = l->slots.size();
            l->slots.emplace_back();
            l->syms.push_back(s);
        }
        FieldLayout::Slot &slot = l->slots[j];
        slot = FieldLayout::Slot{s};
        return slot;
    };
    for (size_t i = depth; i-- > 0;) {
        const ClassSpec *c = chain[i];
        if (c->tag_first) {
            FieldLayout::Slot &slot = place(sym::tag);
            slot.shared = true;
            slot.value = *c->tag;
        }
        for (const FieldInit &f : c->fields) {
            FieldLayout::Slot &slot = place(f.name);
            switch (f.from) {
            case FieldInit::From::Value:
                if (f.value.is_list() || f.value.is_dict()) slot.decl = &f;
                else slot.shared = true;
                slot.value = f.value;
                break;
            case FieldInit::From::Child:
                if (f.child.spec->reproducible()) {
                    slot.decl = &f;
                    slot.value = pristine_child(f);
                }
                break;
            case FieldInit::From::Param:
                if (f.param < c->parameters().size())
                    if (const auto &d = c->parameters()[f.param].default_value) {
                        slot.shared = true;
                        slot.value = *d;
                    }
                break;
            case FieldInit::From::Now:
            case FieldInit::From::Span: break;
            }
        }
    }
    return l;
}

/// The element held in field `s` of `e`, or null.
Element *element_in(const Element &e, Sym s) {
    const Value *v = e.find(s);
    return v && v->is_element() ? v->as_element() : nullptr;
}

/// The element at the end of `path` (every hop an element), or null.
Element *element_at(const Element &e, const std::vector<Sym> &path) {
    const Element *cur = &e;
    for (Sym s : path)
        if (!(cur = element_in(*cur, s))) return nullptr;
    return const_cast<Element *>(cur);
}

/// The element that holds the last field of `path` (every hop before it an element), or null.
const Element *holder_at(const Element &e, const std::vector<Sym> &path) {
    const Element *cur = &e;
    for (size_t i = 0; i + 1 < path.size(); ++i)
        if (!(cur = element_in(*cur, path[i]))) return nullptr;
    return cur;
}

/// The element that holds the last field of `path`, or null when a hop holds no element. With a
/// maker, a first hop that holds no element of the maker's class gets a new one.
Element *holder_of(Element &e, const std::vector<Sym> &path, const Maker *make) {
    Element *cur = &e;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        Element *next = element_in(*cur, path[i]);
        if (make && make->spec && i == 0 && (!next || !next->class_spec().is_a(*make->spec))) {
            next = (*make)();
            cur->set(path[i], element_value(next));
        }
        if (!next) return nullptr;
        cur = next;
    }
    return cur;
}

/// The list in the last field of `path`, made again when the field holds something else.
List *list_at(Element &e, const std::vector<Sym> &path, const Maker *make) {
    Element *h = holder_of(e, path, make);
    if (!h) return nullptr;
    Value *l = h->own(path.back());
    if (!l || !l->is_list() || l->as_list().is_tuple) {
        h->set(path.back(), Value::list());
        l = h->own(path.back());
    }
    return &l->as_list();
}

void append(List &l, Value v) {
    l.items.push_back(std::move(v));
    if (ChangeLog *log = ChangeLog::current()) log->appended(l);
}

/// Whether a key takes a dictionary only, so that none stands for an empty one.
bool expects_dict(const KeySpec &k) {
    if (k.apply == Apply::Nested || k.apply == Apply::AppendNew) return true;
    const TypeSpec &t = k.arg.types;
    return t.form != TypeSpec::Form::Any && t.types.size() == 1 && t.types[0].tag == TypeTag::Dict;
}

Value normalised(const KeySpec &k, const Value &v) { return v.is_none() && expects_dict(k) ? Value::dict() : v; }

bool is_plain_list(const Value &v) { return v.is_list() && !v.as_list().is_tuple; }

[[noreturn]] void type_mismatch(const KeySpec &k, Value expecting, const Value &v) {
    Value got(type_of(v));
    throw ArgumentError(ArgErrorKind::TypeMismatch, {expecting, got, Value(k.arg.name)},
                        argmsg::type_mismatch(expecting.str(), got.str(), k.arg.name));
}

[[noreturn]] void not_a_list(const KeySpec &k, const Value &v) { type_mismatch(k, Value(TypeTag::List), v); }

/// A value that the key's own test refused. When its type is one the key allows, the error names
/// what the key takes and the value itself, since naming the types would not say what was wrong.
[[noreturn]] void refused_value(const KeySpec &k, const Value &v) {
    bool allowed_type = !v.is_none() && std::any_of(k.arg.types.types.begin(), k.arg.types.types.end(),
                                                    [&](const TypeRef &t) { return is_instance(v, t); });
    if (!k.accepts_what || !allowed_type) type_mismatch(k, k.arg.types.as_value(), v);
    Value expecting(k.accepts_what), got(v.repr());
    throw ArgumentError(ArgErrorKind::TypeMismatch, {expecting, got, Value(k.arg.name)},
                        argmsg::type_mismatch(expecting.str(), got.str(), k.arg.name));
}

/// Whether the key hands its dictionary on as keyword values (to a nested `set_args`, a new
/// element or the class's own code), which a mapping with keys that are not texts cannot be.
bool unpacks_dict(const KeySpec &k) {
    return expects_dict(k) && (k.apply == Apply::Nested || k.apply == Apply::AppendNew || k.apply == Apply::Call);
}

/// `stoptime` less `starttime` of `e`, or none unless both are date-times on the same time line.
Value span_of(const Element &e) {
    const Value *a = e.own(sym::starttime), *b = e.own(sym::stoptime);
    if (!a || !b || a->kind() != Kind::DateTime || b->kind() != Kind::DateTime) return Value();
    const DateTime &s = a->as_datetime(), &t = b->as_datetime();
    if (s.utcoffset_us.has_value() != t.utcoffset_us.has_value()) return Value();
    return Value(TimeSpan{(t.wall_us() - t.utcoffset_us.value_or(0)) - (s.wall_us() - s.utcoffset_us.value_or(0))});
}

/// The setter spec of the element that a `child` path of `spec` makes (for checks before it exists).
const ClassSpec *setter_along(const ClassSpec *spec, const std::vector<Sym> &path) {
    for (Sym s : path)
        if (!spec || !(spec = spec->child_spec(s))) return nullptr;
    return spec ? spec->setter() : nullptr;
}

/// Whether the `set_args` of class `s` would read anything of `kw`: one of its keys is there, it
/// has a mandatory key, or one of the classes it forwards to would read something.
bool reads_any(const ClassSpec *s, const Dict &kw) {
    if (!s || !(s = s->setter())) return false;
    DepthGuard depth;  // a class may forward into its own class
    for (const ArgSpec &d : s->defs)
        if (d.mandatory) return true;
    for (const KeySpec &k : *s->keys)
        if (kw.find(k.arg.name)) return true;
    for (Sym f : s->forward)
        if (reads_any(s->child_spec(f), kw)) return true;
    return false;
}

/// The forward target `f` of `e`, or null when handing `kw` to it could neither change nor refuse
/// anything: a target not made yet whose class reads none of the keys stays unmade, since making
/// it would only spend memory on an element equal to the one its first access makes.
Element *forward_target(const Element &e, Sym f, const Dict &kw) {
    const FieldTable &t = e.stored_fields();
    if (size_t i = t.index_of(f); i != FieldTable::npos && t.deferred(i))
        if (!reads_any(e.class_spec().child_spec(f), kw)) return nullptr;
    return element_in(e, f);
}

void check_with(const ClassSpec &s, const Element *e, const Dict &kw);

/// Checks a dictionary bound for the set_args of the element at `path` (or, before `e` exists,
/// of the element its class makes there).
void check_nested(const ClassSpec &s, const Element *e, const std::vector<Sym> &path, const Dict &d) {
    if (e) {
        if (const Element *t = element_at(*e, path)) t->check_args(d);
    } else if (const ClassSpec *ts = setter_along(&s, path)) {
        check_with(*ts, nullptr, d);
    }
}

/// The value that a key of the same call applied before `k` puts in field `mapping`, if one does:
/// the mapping that `k` then sets an entry of.
const Value *replaced_before(const ClassSpec &s, const KeySpec &k, Sym mapping, const Dict &kw) {
    for (const KeySpec &o : *s.keys) {
        if (&o == &k) break;
        if (o.apply != Apply::Field || o.target != std::vector<Sym>{mapping}) continue;
        if (const Value *v = kw.find(o.arg.name); v && !(o.if_truthy && !v->truthy())) return v;
    }
    return nullptr;
}

/// The checks of `set_args` of class `s`, on element `e` (null: a new element of the class).
void check_with(const ClassSpec &s, const Element *e, const Dict &kw) {
    DepthGuard depth;  // specs may nest into their own class; a loop must end in an error
    validate(s.defs, kw);
    for (Sym f : s.forward)
        if (!e || forward_target(*e, f, kw)) check_nested(s, e, {f}, kw);
    for (const KeySpec &k : *s.keys)
        if (k.accepts)
            if (const Value *v = kw.find(k.arg.name); v && !k.accepts(*v)) refused_value(k, *v);
    for (const KeySpec &k : *s.keys) {
        // Beyond the checker's entries, only these targets have anything to check.
        bool field_checks = k.apply == Apply::Field && (e || !k.sub.empty());
        bool unpacks = unpacks_dict(k);
        bool entry = k.apply == Apply::Attr && e;
        // A mapping of the caller's that takes no item assignment refuses an entry before any key
        // is applied.
        // The mapping is held: the instance test runs Python code, which may replace the field.
        auto check_mapping = [](const Value *cur) {
            if (cur && cur->kind() == Kind::Foreign) {
                SetArgsCall::note_callers_mapping();
                Value(*cur).as_foreign().check_item_assignment();
            }
        };
        auto check_entry = [&](const Element *h, Sym mapping) {
            if (h) check_mapping(h->stored_fields().find(mapping));
        };
        // The entry goes into the mapping that an earlier key of the call gives, if one does.
        if (e && k.entry_of && kw.find(k.arg.name)) {
            if (const Value *given = replaced_before(s, k, *k.entry_of, kw)) check_mapping(given);
            else check_entry(e, *k.entry_of);
        }
        if (!field_checks && !unpacks && !entry && k.apply != Apply::Nested && k.apply != Apply::AppendNew) continue;
        const Value *v = kw.find(k.arg.name);
        if (!v) continue;
        if (entry) {
            check_entry(element_at(*e, k.target), sym::attrs);
            continue;
        }
        if (unpacks && !v->is_dict() && is_mapping(*v))
            throw ElementError(ElementError::Kind::Type, "keywords must be strings");
        if (k.apply == Apply::Call) continue;
        Value empty;
        if (v->is_none() && expects_dict(k)) v = &(empty = Value::dict());
        switch (k.apply) {
        case Apply::Field:
            if (e && !(k.if_truthy && !v->truthy()))
                if (const Element *h = holder_at(*e, k.target))
                    if (const Value *cur = h->find(k.target.back()); cur && is_plain_list(*cur) && !is_plain_list(*v))
                        not_a_list(k, *v);
            if (!k.sub.empty() && v->is_dict()) validate(k.sub_defs, v->as_dict());
            break;
        case Apply::Nested:
            if (v->is_dict()) check_nested(s, e, k.target, v->as_dict());
            break;
        case Apply::AppendNew:
            if (v->is_dict()) {
                const ClassSpec *ctor = k.make.spec->constructor();
                bool checked_by_ctor = ctor && ctor->init_kw == InitKw::SetArgs;
                if (k.via_set_args || checked_by_ctor)
                    if (const ClassSpec *ms = k.make.spec->setter()) check_with(*ms, nullptr, v->as_dict());
            }
            break;
        default: break;
        }
    }
}

/// Whether `kw` holds a foreign value, at any depth: a mapping of the caller's that the call may
/// put in a field and then give an entry. Conservative: any foreign value counts, and so does a
/// nesting too deep to search, by the count or by the native stack left.
bool holds_foreign(const Value &v, int depth) {
    switch (v.kind()) {
    case Kind::Foreign: return true;
    case Kind::Dict: {
        if (depth == 0 || native_stack_low()) return true;
        for (const auto &kv : v.as_dict().items)
            if (holds_foreign(kv.second, depth - 1)) return true;
        return false;
    }
    case Kind::List: {
        if (depth == 0 || native_stack_low()) return true;
        for (const Value &x : v.as_list().items)
            if (holds_foreign(x, depth - 1)) return true;
        return false;
    }
    default: return false;
    }
}

thread_local ChangeLog *t_log = nullptr;
thread_local SetArgsCall *t_call = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------------
// set_args, all or nothing.

std::atomic<int> ChangeLog::open_logs_{0};

ChangeLog *ChangeLog::current_() { return t_log; }

ChangeLog::Paused::Paused() : log_(t_log) { t_log = nullptr; }
ChangeLog::Paused::~Paused() { t_log = log_; }

void ChangeLog::field(Element &e, Sym s) {
    Change c;
    c.element = &e;
    if (&e != owner_) c.held = Ref<Element>(&e);
    c.sym = s;
    if (s == sym::parent) {
        if (Element::LinkCell *up = e.parent_cell()) c.old = element_value(up->target);
    } else if (const Value *v = static_cast<const Element &>(e).own(s)) {
        c.old = *v;
    }
    changes_.push_back(std::move(c));
}

void ChangeLog::entry(Dict &d, std::string_view key) {
    Change c;
    c.dict = Ref<Dict>(&d);
    c.key = key;
    if (const Value *v = d.find(key)) c.old = *v;
    changes_.push_back(std::move(c));
}

void ChangeLog::entry(Foreign &m, std::string_view key) {
    Change c;
    c.mapping = Ref<Foreign>(&m);
    c.key = key;
    Paused callers_code;
    if (m.read_mapping_entry(key, c.old)) changes_.push_back(std::move(c));
}

void ChangeLog::appended(List &l) {
    Change c;
    c.list = Ref<List>(&l);
    c.index = l.items.size() - 1;
    changes_.push_back(std::move(c));
}

void ChangeLog::undo() {
    Paused undoing;  // what goes back is not a change to log
    std::exception_ptr interrupt;
    for (size_t i = changes_.size(); i-- > 0;) {
        Change &c = changes_[i];
        try {
            if (c.element) {
                if (c.old) c.element->set(c.sym, *c.old);
                else c.element->erase(c.sym);
            } else if (c.dict) {
                if (c.old) c.dict->set(c.key, *c.old);
                else c.dict->erase(c.key);
            } else if (c.mapping) {
                if (c.old) c.mapping->set_mapping_entry(c.key, *c.old);
                else c.mapping->erase_mapping_entry(c.key);
            } else if (c.list && c.index < c.list->items.size()) {
                if (c.list->watched) note_watched_write();
                Value gone = c.list->take(c.index);
            }
        } catch (...) {
            // The caller's mapping refused to take its entry back: the call's own error is the
            // one to raise, and the changes before this one still go back. An interrupt is the
            // one to raise instead, once they have.
            if (!interrupt) interrupt = interrupt_to_throw_later();
        }
    }
    if (interrupt) std::rethrow_exception(interrupt);
}

SetArgsCall::SetArgsCall(const Element &e) : element_(e), outer_(t_call) { t_call = this; }

SetArgsCall::~SetArgsCall() {
    t_call = outer_;
    if (log_) {
        t_log = nullptr;
        ChangeLog::open_logs_.fetch_sub(1, std::memory_order_relaxed);
    }
}

void SetArgsCall::note_callers_mapping() {
    if (t_call) t_call->callers_mapping_ = true;
}

bool SetArgsCall::open_log(const Dict &kw) {
    if (t_log) return false;  // an outer call's log takes this call's changes too
    if (!callers_mapping_) {
        bool handed = false;
        for (const auto &kv : kw.items)
            if ((handed = holds_foreign(kv.second, 32))) break;
        if (!handed) return false;
    }
    log_ = std::make_unique<ChangeLog>();
    log_->owner_ = &element_;
    t_log = log_.get();
    ChangeLog::open_logs_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

const FieldLayout *ClassSpec::layout() const {
    if (const FieldLayout *l = layout_.load(std::memory_order_acquire)) return l;
    FieldLayout *made = make_layout(*this);
    const FieldLayout *expected = nullptr;
    if (layout_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    delete made;  // another thread's is the one
    return expected;
}

void Element::build(Args &args) {
    const ClassSpec *ctor = class_spec().constructor();
    std::vector<Value> values;
    if (ctor || !args.pos.empty() || args.kw.size() > 0)
        values = bind_params(class_spec().name, "__init__", ctor ? ctor->parameters() : Element::spec.parameters(),
                             args, ctor && ctor->init_kw != InitKw::Refuse);

    // The classes from the root down, as base constructors run before their subclasses' steps.
    constexpr size_t kMaxChain = 32;
    const ClassSpec *chain[kMaxChain];
    size_t depth = 0, count = 0;
    for (const ClassSpec *c = &class_spec(); c; c = c->base) {
        if (depth == kMaxChain) throw ElementError(ElementError::Kind::Recursion, "class chain too deep");
        chain[depth++] = c;
        count += c->fields.size() + c->tag_first;
    }
    // Room for every field once; what the layout keeps for the class is given back at the end.
    fields_.use_layout();
    fields_.reserve(count);

    for (size_t i = depth; i-- > 0;) {
        const ClassSpec *c = chain[i];
        if (c->tag_first) set(sym::tag, *c->tag);
        for (const FieldInit &f : c->fields) {
            Value v;
            const Value *kwv = f.from_kw ? args.kw.find(sym_name(f.name)) : nullptr;
            if (kwv) v = *kwv;
            else switch (f.from) {
                case FieldInit::From::Value:
                    // A container default is shared until the element's first access to it: most
                    // of a large run's containers stay empty, and their writers only read them.
                    if (f.value.is_list() || f.value.is_dict()) {
                        set_deferred(f, f.value);
                        continue;
                    }
                    v = f.value;
                    break;
                case FieldInit::From::Now: v = Value(now()); break;
                case FieldInit::From::Child:
                    if (f.child.spec->reproducible()) {
                        set_deferred(f, pristine_child(f));
                        continue;
                    }
                    v = element_value(f.child());
                    break;
                case FieldInit::From::Param:
                    if (c == ctor) v = values.at(f.param);
                    else if (f.param < c->parameters().size())
                        v = c->parameters()[f.param].default_value.value_or(Value());
                    break;
                case FieldInit::From::Span: v = span_of(*this); break;
                }
            set(f.name, std::move(v));
        }
        if (c == ctor)
            for (size_t p = 0; p < ctor->parameters().size(); ++p) {
                const std::vector<Sym> &path = ctor->parameters()[p].target;
                if (path.empty()) continue;
                if (Element *h = holder_of(*this, path, nullptr)) h->set(path.back(), values[p]);
            }
        if (c->init) {
            Args bound(values, args.kw);
            c->init(*this, bound);
        }
    }
    if (ctor && ctor->init_kw == InitKw::SetArgs) set_args(args.kw);
    fields_.shrink_to_fit();  // exact fit: a run holds these by the million
}

void Element::check_args(const Dict &kw) const {
    if (const ClassSpec *s = class_spec().setter()) check_with(*s, this, kw);
}

void Element::set_args(const Dict &kw) {
    SetArgsCall call(*this);
    check_args(kw);
    call.apply(kw, [&] { apply_args(kw); });
}

void Element::apply_args(const Dict &kw) {
    const ClassSpec *s = class_spec().setter();
    if (!s) return;
    for (Sym f : s->forward)
        if (Element *sub = forward_target(*this, f, kw)) sub->set_args(kw);
    for (const KeySpec &k : *s->keys) {
        const Value *given = kw.find(k.arg.name);
        if (!given) continue;
        Value v = normalised(k, *given);
        switch (k.apply) {
        case Apply::Field:
            if (k.if_truthy && !v.truthy()) break;
            if (k.convert) v = k.convert(v);
            if (Element *h = holder_of(*this, k.target, nullptr)) h->set(k.target.back(), std::move(v));
            break;
        case Apply::Attr:
            // Most results keep their default mode: their attributes then stay the shared default.
            if (Element *h = element_at(*this, k.target); h && !h->deferred_entry_holds(sym::attrs, k.attr, v))
                h->set_entry(sym::attrs, k.attr, std::move(v));
            break;
        case Apply::Nested:
            if (v.is_dict())
                if (Element *t = element_at(*this, k.target)) t->set_args(v.as_dict());
            break;
        case Apply::AppendNew:
            if (v.is_dict()) {
                Ref<Element> made(k.via_set_args ? k.make() : k.make(v.as_dict()));
                if (k.via_set_args) made->set_args(v.as_dict());
                if (List *l = list_at(*this, k.target, nullptr)) append(*l, element_value(made.get()));
            }
            break;
        case Apply::Append:
            if (List *l = list_at(*this, k.target, k.make.spec ? &k.make : nullptr)) append(*l, std::move(v));
            break;
        case Apply::Call: k.call(*this, v); break;
        case Apply::Check: break;
        }
    }
}

}  // namespace kiv
