// Element classes declared as data: one ClassSpec per class says what it is called, where it lives,
// what it derives from, which fields its constructor makes, what its set_args accepts and where each
// key goes, which operations it offers, and what kind of context it is. Generic code builds,
// validates, applies and writes from it; bindings take name and operations from it.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args/argschecker.h"
#include "element/symbol.h"
#include "value/value.h"

namespace kiv {

class Element;
struct ClassSpec;
struct FieldLayout;

/// Kinds of context the server tells apart; a context class names its kind in its spec.
enum class CtxKind : uint8_t {
    None,  ///< no context
    TestSuite,
    JobRun,
    TestScript,
    TestOutcome,
    SubTestOutcome,
    TestSegment,
    CommonSubSegment,  // by depth
    TestStage,
    KivHandler,
    InfraHandlerSection,
    Clean,
    Other,
};

/// Arguments of a constructor or an operation: positional values and keyword values.
struct Args {
    Args() = default;
    Args(std::initializer_list<Value> positional) : pos(positional) {}
    Args(std::vector<Value> positional, Dict keywords) : pos(std::move(positional)), kw(std::move(keywords)) {}
    std::vector<Value> pos;
    Dict kw;
};

/// Makes a new element of one declared class, with fixed positional arguments.
struct Maker {
    const ClassSpec *spec = nullptr;
    Element *(*make)(Args &) = nullptr;
    std::vector<Value> args;
    /// A new element; `kw` goes to its constructor as keyword values.
    Element *operator()(Dict kw = {}) const;
};
/// The maker of declared class `T`: `maker<PlainList>({Value("host")})`.
template <class T> Maker maker(std::vector<Value> args = {}) {
    return {&T::spec, [](Args &a) -> Element * { return new T(std::move(a)); }, std::move(args)};
}

/// A field of an element, or an entry of a dictionary field, that is kept packed in a parent's
/// slot (see `ClassDecl::packed` and `FieldInit::packs`).
struct PackedField {
    Sym field = 0;
    std::string_view entry = {};  ///< set: the entry of that name in the dictionary `field`
};

/// One field that a constructor makes, in order: a constant (containers copied per element), the
/// current time, a new element, a constructor parameter of the same class, or the time span between
/// the `starttime` and `stoptime` made before it.
struct FieldInit {
    enum class From : uint8_t { Value, Now, Child, Param, Span };
    Sym name;
    From from = From::Value;
    Value value;  ///< From::Value: the default (copied per element when a container)
    Maker child;  ///< From::Child
    uint8_t param = 0;  ///< From::Param: index into the class's own `params`
    bool from_kw = false;  ///< a constructor keyword of the field's name replaces the default
    /// From::Child: the shared, never-changed element that stands in for an untouched child
    /// (made on first need, holds one reference for the life of the process).
    mutable Element *pristine = nullptr;
    /// From::Value, a dictionary: the entries that an element keeps packed in the field's slot while
    /// the dictionary is its default with these set, in this order (see `Element::pack_child`).
    std::vector<PackedField> packed;
    /// The field takes the constructor keyword of its own name when one is given.
    FieldInit &&kw() && {
        from_kw = true;
        return std::move(*this);
    }
    FieldInit &&packs(std::initializer_list<std::string_view> entries) && {
        for (std::string_view e : entries) packed.push_back({name, e});
        return std::move(*this);
    }
};
/// The stand-in of an untouched child that `f` makes (a reproducible class): one element per
/// declaration, never linked, changed or handed out.
Value pristine_child(const FieldInit &f);

/// `name` holds `value` (a list or dictionary is copied for each new element).
inline FieldInit field(Sym name, Value value) { return {name, FieldInit::From::Value, std::move(value)}; }
/// `name` holds the time of construction.
inline FieldInit stamp(Sym name) { return {name, FieldInit::From::Now}; }
/// `name` holds the value of constructor parameter `index` (its default when not given).
inline FieldInit from_param(Sym name, uint8_t index) {
    FieldInit f{name, FieldInit::From::Param};
    f.param = index;
    return f;
}
/// `name` holds `stoptime` less `starttime`, both made before it (none unless both are date-times).
inline FieldInit span(Sym name) { return {name, FieldInit::From::Span}; }
/// `name` holds a new element of class `T`, built with `args`.
template <class T> FieldInit child(Sym name, std::vector<Value> args = {}) {
    FieldInit f{name, FieldInit::From::Child};
    f.child = maker<T>(std::move(args));
    return f;
}

/// A constructor or operation parameter: name, default (none: mandatory), allowed types, and for
/// constructors the field path that receives it (`{initinfo, logfile, filepath}`).
struct ParamSpec {
    std::string name;
    std::optional<Value> default_value;
    TypeSpec types = TypeSpec::any();
    std::vector<Sym> target;  ///< empty: the parameter fills a `from_param` field (or nothing)
};
/// A mandatory parameter.
inline ParamSpec param(std::string name, TypeSpec types = TypeSpec::any(), std::vector<Sym> target = {}) {
    return {std::move(name), std::nullopt, std::move(types), std::move(target)};
}
/// A parameter with a default.
inline ParamSpec param(std::string name, Value dflt, TypeSpec types = TypeSpec::any(), std::vector<Sym> target = {}) {
    return {std::move(name), std::move(dflt), std::move(types), std::move(target)};
}

/// What a constructor does with keyword values that name none of its parameters.
enum class InitKw : uint8_t {
    Refuse,  ///< none accepted: the interpreter's error for an unexpected keyword
    Accept,  ///< accepted; fields marked `kw()` take theirs, the rest are ignored
    SetArgs,  ///< handed to `set_args` once the fields are made (checked there)
};

/// Where a `set_args` key goes.
enum class Apply : uint8_t {
    Field,  ///< stores the value in the target field
    Attr,  ///< stores the value as entry `attr` of the target element's `attrs`
    Nested,  ///< hands the entries of a dictionary to `set_args` of the element at the target
    AppendNew,  ///< builds an element from a dictionary and appends it to the target list
    Append,  ///< appends the value to the target list
    Call,  ///< the class's own code applies it (`call`)
    Check,  ///< checked only
};

/// One key of a `set_args` definition: the argument checker's entry, and where the value goes.
/// `target` is a path of fields: the hops before the last must hold elements; it defaults to the
/// field named like the key. A key that expects a dictionary treats none as an empty one, and a
/// list field is never replaced by a value that is not a list.
struct KeySpec {
    ArgSpec arg;
    Apply apply = Apply::Field;
    std::vector<Sym> target;
    std::string attr;  ///< Apply::Attr: the entry of `attrs`
    bool if_truthy = false;  ///< Apply::Field: a false value leaves the field alone
    Maker make;  ///< AppendNew: the new element; Append: a missing holder
    bool via_set_args = false;  ///< AppendNew: fill the new element through its set_args
    void (*call)(Element &, const Value &) = nullptr;  ///< Apply::Call
    /// A mapping field of the element that applying the key sets an entry of, beyond its target: a
    /// mapping of the caller's there that takes no item assignment refuses the call before any change.
    std::optional<Sym> entry_of;
    /// A further test of a given value (none included) after the checker's: false refuses it with
    /// the checker's type error for the key, before anything changes.
    bool (*accepts)(const Value &) = nullptr;
    /// What `accepts` takes, in words: the refusal of a value of an allowed type then names this and
    /// the value itself rather than the types (which the value has).
    const char *accepts_what = nullptr;
    Value (*convert)(const Value &) = nullptr;  ///< Apply::Field: the value as it is stored
    std::vector<KeySpec> sub;  ///< definition of the dictionary under a Field key
    ArgDefs sub_defs;  ///< `sub` as checker entries (made by the class spec)

    KeySpec &&mandatory() && {
        arg.mandatory = true;
        return std::move(*this);
    }
    /// Allowed texts (for a text value) or allowed keys (for a dictionary).
    KeySpec &&allowed(std::vector<std::string> v) && {
        arg.valid_keys = std::move(v);
        return std::move(*this);
    }
    /// Keys that a dictionary value must hold.
    KeySpec &&required(std::vector<std::string> v) && {
        arg.mand_keys = std::move(v);
        return std::move(*this);
    }
    KeySpec &&to(std::vector<Sym> path) && {
        target = std::move(path);
        return std::move(*this);
    }
    KeySpec &&into_attr(std::string entry) && {
        apply = Apply::Attr;
        attr = std::move(entry);
        return std::move(*this);
    }
    KeySpec &&when_truthy() && {
        if_truthy = true;
        return std::move(*this);
    }
    KeySpec &&nested(std::vector<Sym> path) && {
        apply = Apply::Nested;
        target = std::move(path);
        return std::move(*this);
    }
    KeySpec &&append(std::vector<Sym> path, Maker holder = {}) && {
        apply = Apply::Append;
        target = std::move(path);
        make = std::move(holder);
        return std::move(*this);
    }
    KeySpec &&append_new(std::vector<Sym> path, Maker m, bool through_set_args = false) && {
        apply = Apply::AppendNew;
        target = std::move(path);
        make = std::move(m);
        via_set_args = through_set_args;
        return std::move(*this);
    }
    KeySpec &&calls(void (*fn)(Element &, const Value &)) && {
        apply = Apply::Call;
        call = fn;
        return std::move(*this);
    }
    KeySpec &&sets_entry_of(Sym mapping) && {
        entry_of = mapping;
        return std::move(*this);
    }
    KeySpec &&check_only() && {
        apply = Apply::Check;
        return std::move(*this);
    }
    /// Refuses a value that `test` does not accept (none included), as a value of a wrong type;
    /// `what` names what the test takes, for a refused value whose type is one the key allows.
    KeySpec &&only_if(bool (*test)(const Value &), const char *what = nullptr) && {
        accepts = test;
        accepts_what = what;
        return std::move(*this);
    }
    /// Stores `fn(value)` instead of the value itself.
    KeySpec &&stored_as(Value (*fn)(const Value &)) && {
        convert = fn;
        return std::move(*this);
    }
    KeySpec &&with(std::vector<KeySpec> definition) && {
        sub = std::move(definition);
        return std::move(*this);
    }
};
/// A key of any type.
inline KeySpec key(std::string name) { return {arg(std::move(name))}; }
/// A key of one type.
inline KeySpec key(std::string name, TypeTag type) { return {arg(std::move(name), type)}; }
/// A key of several types.
inline KeySpec key(std::string name, std::initializer_list<TypeTag> types) { return {arg(std::move(name), types)}; }

/// Parameters of an operation, bound by position or name.
struct CallArgs {
    std::vector<Value> values;  ///< one per parameter, in order
    Dict kw;  ///< keyword values that name no parameter (when the operation takes them)
    const Value &operator[](size_t i) const { return values[i]; }
};

/// An operation of a class beyond the element base's: bound as a method of the Python class.
struct MethodSpec {
    std::string name;
    std::vector<ParamSpec> params;
    bool takes_kwargs = false;
    Value (*fn)(Element &self, CallArgs &args) = nullptr;
    std::string doc;
    std::string returns = "object";  ///< the result's type in the signature
};

/// A read-only attribute computed at each read.
struct PropertySpec {
    std::string name;
    Value (*get)(const Element &self) = nullptr;
    std::string doc;
};

/// How the server stops a context it closes by force.
struct StopRequest {
    std::string_view method;
    bool positional = false;  ///< called with (host, pid), not with the identity dictionary
    bool result_first = false;  ///< the forced result goes in through `set_result` before the stop
};

/// What a context class is to the server: its kind, the stop request for an element of it, and
/// the stop requests by tag that closing open contexts uses.
struct ContextTraits {
    CtxKind kind = CtxKind::None;
    StopRequest stop;
    std::vector<std::pair<std::string_view, StopRequest>> stop_by_tag;
};

/// Everything a class declares, written with designated initialisers. Optional parts that are
/// absent are inherited from the base (constructor, set_args) or empty.
struct ClassDecl {
    std::string_view name;  ///< the Python class name
    std::string_view module;  ///< the Python module path
    const ClassSpec *base = nullptr;
    std::string_view doc;
    std::optional<Value> tag;  ///< the own field `tag`, made before this class's other fields
    std::vector<std::pair<Sym, Value>> defaults;  ///< class attributes
    std::optional<std::vector<Sym>> children;  ///< the class attribute `children`
    std::vector<FieldInit> fields;
    /// Set, or `init_kw` other than Refuse: the class has a constructor of its own.
    std::optional<std::vector<ParamSpec>> params;
    InitKw init_kw = InitKw::Refuse;
    /// The class's own step, after its fields; `args.pos` holds the constructor's parameter values
    /// (whichever class declares the constructor) and `args.kw` the other keyword values.
    void (*init)(Element &self, Args &args) = nullptr;
    std::optional<std::vector<KeySpec>> keys;  ///< set: the class has a set_args of its own
    std::vector<Sym> forward;  ///< set_args hands every keyword value to the elements in these fields too
    /// A child of this class whose only differences from a new one are in these fields is kept
    /// as their values in its parent's slot, not as an element: a run holds millions of cross
    /// references, log slices and results, and the element, its table and its dictionary cost
    /// several times the values. Reading the field makes the child again, equal to the one packed.
    std::vector<PackedField> packed;
    std::vector<MethodSpec> methods;
    std::vector<PropertySpec> properties;
    ContextTraits context;
};

/// The static description of a class. One per class, defined at namespace scope, never freed.
struct ClassSpec : ClassDecl {
    explicit ClassSpec(ClassDecl d);
    ClassSpec(const ClassSpec &) = delete;
    ClassSpec &operator=(const ClassSpec &) = delete;

    /// `module.name`, as the interpreter writes the full name of a class.
    std::string full_name() const;
    /// The nearest class default of `s`, from this class up to the root class, or null.
    const Value *find_default(Sym s) const;
    /// The nearest class (this one included) whose own `children` value `v` is.
    const ClassSpec *children_owner(const Value *v) const;
    bool is_a(const ClassSpec &other) const;
    /// The class whose constructor builds this class (this one or the nearest base with one).
    const ClassSpec *constructor() const;
    /// The parameters of this class's own constructor (none when it declares no parameters).
    const std::vector<ParamSpec> &parameters() const;
    /// The class whose set_args this class has, or null.
    const ClassSpec *setter() const;
    /// Whether the constructor can be called with no arguments.
    bool default_constructible() const;
    /// The spec of the element made for field `s` by a `child` field of this class or a base.
    const ClassSpec *child_spec(Sym s) const;
    /// The declaration that made field `s` last while building an element of this class, or null.
    const FieldInit *field_init(Sym s) const;
    /// Whether an element of this class made with fixed arguments is always the same: no field
    /// made from the clock and no step of its own, in this class or a base. Such a child may be
    /// made on first access instead of with its parent.
    bool reproducible() const;
    /// The fields that building an element of this class makes, in order, with the values they
    /// start with that every element shares (made on first need, kept for the life of the process).
    const FieldLayout *layout() const;

    ArgDefs defs;  ///< `keys` as checker entries
    bool tag_first = false;  ///< `tag` is made before the fields (it is set and not among them)
    Value children_value;  ///< `children` as a list of texts (the class attribute)
    std::vector<std::pair<Sym, Value>> all_defaults;  ///< `defaults`, with `children` added

private:
    mutable std::atomic<const FieldLayout *> layout_{nullptr};
};

/// Every class spec, in the order they were defined.
const std::vector<const ClassSpec *> &class_specs();

/// Binds `args` to `params` as the interpreter binds a call of `owner.fn` (`fn` alone when there is
/// no owner); the keyword values that name no parameter stay in `args.kw` and are refused unless
/// `takes_kwargs`. Throws ElementError(Type) with the interpreter's text for a bad call.
std::vector<Value> bind_params(std::string_view owner, std::string_view fn, const std::vector<ParamSpec> &params,
                               Args &args, bool takes_kwargs);

}  // namespace kiv
