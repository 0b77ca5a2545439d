// Report element base: the ordered own-field table, building from a class spec, set_args, the XML
// walk, the lifecycle.
#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "element/classdecl.h"
#include "element/fields.h"
#include "element/symbol.h"
#include "value/held.h"
#include "value/recursion.h"
#include "value/value.h"
#include "xml/sink.h"

namespace kiv {

/// Errors of element operations; the binding raises them as the interpreter's error of that kind.
class ElementError : public std::runtime_error {
public:
    enum class Kind { Attribute, Type, Value, Recursion, Key };
    ElementError(Kind k, const std::string &msg) : std::runtime_error(msg), kind_(k) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

/// Deepest element nesting that a walk follows; deeper trees are refused, never overflow the stack.
constexpr int kMaxElementDepth = 1000;

/// Logging modes, stored in `_logging` as the integers of the package's `LoggingMode`.
enum class LoggingMode : int { SingleFile = 1, FilePerTestcase = 2 };

/// Base of every report element. Reference-counted with one count shared with the Python wrapper;
/// the parent link is weak, so a tree never holds a cycle and a freed parent reads as none.
/// Operations that a class may replace are virtual and call each other through the element.
class Element : public Referent {
public:
    /// Elements made by the core come from the small-block classes and go back there through the
    /// virtual destructor; an element built inside its Python wrapper never touches them.
    KIV_POOLED_BLOCKS
    /// Tag of the constructors through which declared subclasses build their bases.
    struct AsBase {};
    using base_type = void;

    /// The spec of `KivReportElement`, which has no fields of its own.
    static const ClassSpec spec;
    explicit Element(const ClassSpec *s = &spec) : fields_(s) {}
    /// A bare element; it takes no arguments, so `args` must be empty.
    explicit Element(Args &&args) : fields_(&spec) { build(args); }
    ~Element() override;
    Element(const Element &) = delete;
    Element &operator=(const Element &) = delete;
    friend class ChangeLog;

    const ClassSpec &class_spec() const { return *fields_.owner(); }

    // --- fields ---------------------------------------------------------------------------
    using Fields = FieldTable;
    /// Own fields in order of first assignment; iteration yields (symbol, value) pairs. Deferred
    /// fields are made first, so every value seen here is the element's own.
    const Fields &own_fields() const;
    /// The own field `s`, made on this first access when it was deferred; null when there is none.
    const Value *own(Sym s) const;
    Value *own(Sym s);
    /// The field as a read-only walk over the tree sees it (own field, else class default, else
    /// null), without making a deferred field: an untouched container or child is then a shared,
    /// never-changed stand-in equal to what it would be made as. For writers only: the result
    /// must not be changed, kept, or handed out.
    const Value *peek(Sym s) const;
    /// The own field `s` (as `own`), marked as read by a cache: from now on every write to it, its
    /// removal and every access that may change it count as watched writes (`watched_writes`).
    const Value *watch(Sym s) const;
    /// Assigns an own field; a new name goes to the end, an existing one keeps its place.
    void set(Sym s, Value v);
    /// Removes an own field; false when there was none.
    bool erase(Sym s);
    /// Room for `n` own fields in all, so that building an element allocates its table once.
    void reserve_fields(size_t n) { fields_.reserve(n); }
    /// The own fields as stored: a deferred slot still holds its shared stand-in. Reading them
    /// makes nothing (for walks that must not change the element, such as the garbage collector's).
    const Fields &stored_fields() const { return fields_; }
    /// Drops every own field; the parent link stays. Each value is released after its slot is
    /// gone, so code run by the release finds the element sound, as one whose fields were deleted.
    void clear_fields();
    /// A class default of the element's class (for a class defined in Python, its class attribute).
    virtual const Value *class_default(Sym s) const { return class_spec().find_default(s); }
    /// The field as a read sees it: own field, else class default, else null.
    const Value *find(Sym s) const;
    bool has(Sym s) const { return find(s) != nullptr; }
    /// The field's value; throws ElementError(Attribute) when the element lacks it.
    const Value &get(Sym s) const;
    /// Own field `s` holding a dictionary, copied from a shared default or made when missing.
    Dict &own_dict(Sym s);
    /// Sets entry `key` of the mapping in field `s`: in a mapping of the caller's (one the core
    /// holds as foreign) by item assignment in place, so that its other entries stay, or its
    /// refusal raised (a read-only mapping); else in `own_dict(s)`.
    void set_entry(Sym s, std::string_view key, Value v);
    /// Whether field `s` is a dictionary not made yet whose entry `key` already holds `v` exactly
    /// (a text, integer, boolean or none of the same kind and value): storing `v` there would
    /// change nothing a reader can see, so the dictionary need not be made for it.
    bool deferred_entry_holds(Sym s, std::string_view key, const Value &v) const;

    // --- packed children (see `ClassDecl::packed`, `FieldInit::packed`) --------------------------
    /// Keeps the child in field `s` packed in its slot when it can be: of exactly the class the
    /// field's declaration makes, held by the slot alone (no wrapper, no other holder, no link
    /// either way), and differing from a new child only in the fields its class packs, which hold
    /// plain values (a packed dictionary its class's default with the packed entries set, in
    /// order). A dictionary field that declares packed entries is kept so while it is its default
    /// with those set, with plain values, and nothing else holds it. Otherwise nothing changes. Frees the child or
    /// dictionary: the caller must hold no pointer into it.
    void pack_child(Sym s);
    /// `pack_child` for every field of the element's class that can be packed. For the points where
    /// the tree's users hold no pointer into those children: a step just built, the end of a request.
    void pack_children();
    /// Whether field `s` holds a child element when it holds a packed record (else a dictionary).
    bool packs_element(Sym s) const;
    /// Field `f` of the child that field `s` holds packed as `v`, as that child would read it, without
    /// making it; null when it lacks `f`. A packed dictionary is made into `scratch`, which the result
    /// may then point to. For walks that must not grow the tree (queries, writers).
    const Value *packed_field(Sym s, const Value &v, Sym f, Value &scratch) const;
    /// A new child element or dictionary equal to the one that field `s` holds packed as `v`; the
    /// slot keeps `v`.
    Value unpacked(Sym s, const Value &v) const;
    /// The dictionary that field `s` holds packed as `v`, for a reader that drops it before it reads
    /// the next one: it may be one kept per declaration and thread, filled for each read.
    Value read_packed(Sym s, const Value &v) const;
    /// Writes the child that field `s` holds packed as `v`, as that child writes itself.
    void write_packed(xml::Sink &sink, Sym s, const Value &v) const;

    // --- set_args, from the class spec --------------------------------------------------------
    /// Checks keyword values as `set_args` would, nested dictionaries and the elements they go to
    /// included, and changes nothing. Throws the argument checker's errors.
    virtual void check_args(const Dict &kw) const;
    /// Checks every key, then applies them: a call that fails changes nothing. Keys that the class
    /// does not know are ignored. An element whose class has no set_args ignores every key.
    virtual void set_args(const Dict &kw);

    // --- Element operations, in the order of the class ----------------------------------------
    virtual Value get_tag() const;
    /// The attributes as the writers read them. An untouched attribute dictionary is its shared
    /// stand-in: read it, never change or hand it out (call `own(sym::attrs)` first for that).
    virtual Value get_attrs() const;
    /// Names of the fields written as child elements (`get_children`).
    virtual void child_names(std::vector<Sym> &out) const;
    /// Whether own field `s` is among the children of an element whose class names none: every
    /// field but the bookkeeping ones (tag, attributes, start and stop flags, parent link).
    static bool is_child_field(Sym s);
    virtual void set_parent(Element *parent);
    /// The parent, held: a class may replace this with code that answers an element nothing else holds.
    virtual Held<Element> get_parent() const;
    /// The attributes as texts (`get_unicode_attrs`).
    virtual void unicode_attrs(xml::Attrs &out) const;
    /// Appends this element and its subtree to the sink's current element.
    virtual void generate_dom(xml::Sink &sink);
    /// Appends one element named after field `child` holding the field's text.
    virtual void generate_simple_elt_dom(xml::Sink &sink, Sym child);
    /// Module path and class name, as the interpreter gives the full name of the class.
    virtual std::string class_full_name() const { return class_spec().full_name(); }
    /// `_get_type_as_str`: the class name without its module path.
    virtual std::string type_as_str() const;
    virtual std::string ctx_name() const { return type_as_str(); }
    /// The representation form (`__repr__`).
    virtual std::string repr() const { return type_as_str(); }
    virtual void start();
    virtual void stop();
    virtual bool isstarted() const;
    virtual bool isstopped() const;
    /// The nearest `_logging` on the way up the parents; `LoggingMode::SingleFile` by default.
    virtual Value get_logging_mode() const;
    virtual void start_logfile(const std::string &filepath);
    virtual void stop_logfile();
    virtual Value get_logfile() const;
    virtual std::string get_logfilepath() const;
    /// Ordering by start time (`__lt__`).
    virtual bool less(const Element &other) const;

    // --- helpers for element classes ----------------------------------------------------------
    /// The text that `generate_simple_elt_dom` writes for `v` (booleans as 1/0, date-times in
    /// `date_format`, spans through `format_timedelta`, none as empty text, else the text form).
    std::string simple_text(const Value &v) const;
    /// Writes `<tag>text</tag>` for `v` under the sink's current element.
    void write_simple(xml::Sink &sink, std::string_view tag, const Value &v) const;
    /// Whether `_parent` became an own field (through `set_parent`).
    bool parent_assigned() const { return parent_cell() != nullptr; }

protected:
    Element(const ClassSpec *s, AsBase) : fields_(s) {}
    /// Makes the fields of the element's class and its bases, binds the constructor's arguments
    /// and runs the classes' own steps; called once by the constructor of the declared class.
    void build(Args &args);
    /// Applies keyword values that `check_args` accepted (the second half of `set_args`).
    void apply_args(const Dict &kw);
    /// Assigns the deferred field that `f` declares: `standin` until the field is first accessed,
    /// then made from the declaration (a copy of its container, or a new child).
    void set_deferred(const FieldInit &f, Value standin);

private:
    /// The field `s` as the XML walk reads it (`link` holds the value of `_parent`, or of a read-only
    /// attribute of the class spec named `s` when there is no such field); throws the attribute
    /// error when the element lacks it.
    const Value *field_for_walk(Sym s, Value &link) const;
    /// The cell through which children reach their parent: made when the first child links to
    /// this element, cleared when the element dies, freed when the last child lets go of it. It
    /// also holds its element's own link up, so that an element that no child links to (most of
    /// them: every leaf) keeps one word for both.
    struct LinkCell {
        KIV_POOLED_BLOCKS
        Element *target;
        uint32_t links;  ///< children holding the cell, plus one while the target lives
        LinkCell *up = nullptr;  ///< the target's `_parent` link, while the target lives
    };
    static LinkCell no_parent_;  ///< the cell of `_parent` assigned none
    static void unlink(LinkCell *c);
    /// This element's own cell, once a child links to it.
    LinkCell *own_cell() const {
        return (link_ & kOwnCell) ? reinterpret_cast<LinkCell *>(link_ & ~kOwnCell) : nullptr;
    }
    /// The cell of `_parent`: null while `_parent` was never assigned.
    LinkCell *parent_cell() const {
        LinkCell *own = own_cell();
        return own ? own->up : reinterpret_cast<LinkCell *>(link_);
    }
    void set_parent_cell(LinkCell *c) {
        if (LinkCell *own = own_cell()) own->up = c;
        else link_ = reinterpret_cast<uintptr_t>(c);
    }
    /// Makes this element's own cell (it takes over the link up).
    LinkCell *make_own_cell() const;
    /// Makes the deferred slot `i` from its field declaration.
    void make_deferred(size_t i) const;
    /// The declaration that makes field `s` (for a deferred or packed field), or null.
    const FieldInit *decl_of(Sym s) const;
    /// The values of the packed fields of this element, a child made by `f`, into `out` (room for
    /// `Value::kMaxPacked`); false when the element cannot be packed (see `pack_child`).
    bool pack_into(const FieldInit &f, Value *out) const;
    /// A new child element or dictionary made by `f` from the packed record `v`.
    static Value unpack(const FieldInit &f, const Value &v);
    /// A new value of the field that `f` declares (a copy of its container, or a new child).
    static Value made_from(const FieldInit &f);
    /// Counts a watched write when `s` is a watched field that `v` would change (see `watch`).
    void note_if_watched_change(Sym s, const Value &v) const;

    mutable Fields fields_;  ///< mutable: a first read makes a deferred field; holds the element's class
    /// With bit 0 set, this element's own cell (which holds the link up); else the cell of
    /// `_parent` itself (null while `_parent` was never assigned). Mutable: a child links to a
    /// parent it only reads.
    static constexpr uintptr_t kOwnCell = 1;
    mutable uintptr_t link_ = 0;
};

/// What the apply step of one `set_args` call changed, each change with what it replaced, so that
/// an error part-way can put them back. Open on at most one call per thread (the outermost call
/// that needs it); every change made on the thread while it is open goes into it.
class ChangeLog {
public:
    ChangeLog() = default;
    ChangeLog(const ChangeLog &) = delete;
    ChangeLog &operator=(const ChangeLog &) = delete;

    /// The log open on this thread, or null. One load of a shared counter while no thread has one.
    static ChangeLog *current() { return open_logs_.load(std::memory_order_relaxed) ? current_() : nullptr; }

    /// Before field `s` of `e` changes (a deferred field is made first, so that what goes back is
    /// the element's own value, never a shared stand-in).
    void field(Element &e, Sym s);
    /// Before entry `key` of `d` changes.
    void entry(Dict &d, std::string_view key);
    /// Before entry `key` of the caller's mapping `m` changes: its entry is read as the caller's
    /// code answers it, which may raise; nothing when `m` is no mapping.
    void entry(Foreign &m, std::string_view key);
    /// After an item was appended to `l`.
    void appended(List &l);

    /// Closes the thread's log for its scope, for the caller's own code: what that code changes is
    /// its own doing, not the call's.
    class Paused {
    public:
        Paused();
        ~Paused();
        Paused(const Paused &) = delete;
        Paused &operator=(const Paused &) = delete;

    private:
        ChangeLog *log_;
    };

private:
    friend class SetArgsCall;
    static ChangeLog *current_();
    /// Puts every change back, the latest first. A change that cannot go back (the caller's mapping
    /// refuses it) is left as it is; the others still go back. An interrupt met on the way is
    /// thrown once every change that can go back has gone back.
    void undo();

    struct Change {
        Element *element = nullptr;  ///< a field of this element, `sym`
        /// `element` held, but for the call's own element, which its caller holds: an element
        /// whose building runs the call must not be held by what is dropped before it is built.
        Ref<Element> held;
        Sym sym = 0;
        Ref<Dict> dict;  ///< an entry of this dictionary, `key`
        Ref<Foreign> mapping;  ///< an entry of this mapping of the caller's, `key`
        std::string key;
        Ref<List> list;  ///< the item appended at `index`
        size_t index = 0;
        std::optional<Value> old;  ///< what was there; none: nothing was
    };
    std::vector<Change> changes_;
    const Element *owner_ = nullptr;  ///< the element of the call that opened the log
    /// Logs open on all threads.
    static std::atomic<int> open_logs_;
};

/// One `set_args` call, made all or nothing. Every implementation of `set_args` opens one before
/// its checks and runs its changes through `apply`. The checks refuse before any change what they
/// can, but a mapping of the caller's (one the core holds as foreign) runs the caller's own code
/// on each entry it takes, which may fail part-way. So when such a mapping takes part in the call
/// (the checks found one that will take an entry, or the call hands one in), the changes are
/// logged (`ChangeLog`) and an error while applying puts them back before it goes on. Calls
/// without one log nothing. A call made while another's log is open logs into it.
class SetArgsCall {
public:
    /// The call on `e`, which the caller holds for the whole call.
    explicit SetArgsCall(const Element &e);
    ~SetArgsCall();
    SetArgsCall(const SetArgsCall &) = delete;
    SetArgsCall &operator=(const SetArgsCall &) = delete;

    /// Runs `changes`, the changes that `kw` asks for once the call's checks passed.
    template <class F> void apply(const Dict &kw, F &&changes) {
        if (!open_log(kw)) return changes();
        try {
            changes();
        } catch (...) {
            log_->undo();
            throw;
        }
    }
    /// For the checks: a mapping of the caller's will take an entry in the call being checked.
    static void note_callers_mapping();

private:
    /// Opens a log for this call when it needs one and none is open; true when it did.
    bool open_log(const Dict &kw);

    const Element &element_;
    SetArgsCall *outer_;
    bool callers_mapping_ = false;
    std::unique_ptr<ChangeLog> log_;  ///< the log this call opened
};

/// Scope of one level of a walk over nested elements; throws ElementError(Recursion) past the cap.
class DepthGuard {
public:
    DepthGuard();
    ~DepthGuard();
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;

private:
    std::optional<RecursionGuard> guard_;
};

/// Text form of any value, falling back to the representation form and then to a fixed text, so
/// that a writer never fails on a value it cannot print.
std::string safe_str(const Value &v);
/// Appends each entry of `d` as its key and its value's `safe_str` (with `none_as_empty`, none as the
/// empty text), in order. A text form may run code that changes `d`: the walk then finishes with the
/// entries `d` holds as it goes on.
void text_entries(const Dict &d, xml::Attrs &out, bool none_as_empty = false);
/// `safe_str` without a copy for a text value (the common case); other values are written into
/// `scratch`, which the returned view then refers to.
std::string_view safe_text(const Value &v, std::string &scratch);

/// A copy of a declared default for a new element: containers are copied deeply, so no two
/// elements share one; other values as they are.
Value fresh_default(const Value &v);

/// `Value` holding an element.
inline Value element_value(Element *e) { return e ? Value(ElementRef{Ref<Object>(e)}) : Value(); }
template <class T> Value element_value(const Held<T> &e) { return element_value(static_cast<Element *>(e.get())); }

/// The members of a declared element class `Name` deriving from `Base`: its spec (defined in the
/// class's source file), the constructor that builds an element from its declaration, and the one through
/// which a declared subclass builds it as its base.
#define KIV_ELEMENT(Name, Base)                                                                                        \
public:                                                                                                                \
    using base_type = Base;                                                                                            \
    static const ::kiv::ClassSpec spec;                                                                                \
    explicit Name(::kiv::Args &&args = {}) : Base(&spec, ::kiv::Element::AsBase{}) { build(args); }                    \
                                                                                                                       \
protected:                                                                                                             \
    Name(const ::kiv::ClassSpec *s, ::kiv::Element::AsBase b) : Base(s, b) {}                                          \
                                                                                                                       \
public:

/// A declared element class with no code of its own: `KIV_DECLARE_ELEMENT(XRef, Element);`.
#define KIV_DECLARE_ELEMENT(Name, Base)                                                                                \
    class Name : public Base {                                                                                         \
        KIV_ELEMENT(Name, Base)                                                                                        \
    }

}  // namespace kiv
