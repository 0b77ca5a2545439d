// Report element base: class info, the ordered own-field table, the XML walk, the lifecycle.
#pragma once
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "element/symbol.h"
#include "value/value.h"
#include "xml/sink.h"

namespace kiv {

/// Static description of an element class. One instance per class, never freed.
struct ClassInfo {
    std::string name;    ///< qualified class name (`TestSegment`)
    std::string module;  ///< module path (`tavrin.kivreport.testscript.testsegment`)
    const ClassInfo *base = nullptr;
    /// Class defaults defined by this class itself, in definition order.
    std::vector<std::pair<Sym, Value>> defaults;

    /// The nearest definition of `s`, from this class up to the root class, or null.
    const Value *find_default(Sym s) const;
    /// `module.name`, as the interpreter writes the full name of a class.
    std::string full_name() const { return module.empty() ? name : module + "." + name; }
};

/// Builds a class info: `make_class_info("PlainList", module, &Element::class_info(), {{sym::tag, ...}})`.
ClassInfo *make_class_info(std::string name, std::string module, const ClassInfo *base,
                           std::vector<std::pair<Sym, Value>> defaults = {});

/// Errors of element operations; the binding raises them as the interpreter's error of that kind.
class ElementError : public std::runtime_error {
public:
    enum class Kind { Attribute, Type, Value, Recursion };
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
    explicit Element(const ClassInfo *info = &class_info());
    ~Element() override;
    Element(const Element &) = delete;
    Element &operator=(const Element &) = delete;

    /// The class info of `KivReportElement`.
    static const ClassInfo &class_info();
    const ClassInfo &info() const { return *info_; }

    // --- fields ---------------------------------------------------------------------------
    using Fields = std::vector<std::pair<Sym, Value>>;
    /// Own fields in order of first assignment.
    const Fields &own_fields() const { return fields_; }
    const Value *own(Sym s) const;
    Value *own(Sym s);
    /// Assigns an own field; a new name goes to the end, an existing one keeps its place.
    void set(Sym s, Value v);
    /// Removes an own field; false when there was none.
    bool erase(Sym s);
    /// A class default of the element's class (for a class defined in Python, its class attribute).
    virtual const Value *class_default(Sym s) const { return info_->find_default(s); }
    /// The field as a read sees it: own field, else class default, else null.
    const Value *find(Sym s) const;
    bool has(Sym s) const { return find(s) != nullptr; }
    /// The field's value; throws ElementError(Attribute) when the element lacks it.
    const Value &get(Sym s) const;
    /// Own field `s` holding a dictionary, copied from a shared default or made when missing.
    Dict &own_dict(Sym s);

    // --- Part operations, in the order of the class -------------------------------------------
    virtual Value get_tag() const;
    virtual Value get_attrs() const;
    /// Names of the fields written as child elements (`get_children`).
    virtual void child_names(std::vector<Sym> &out) const;
    virtual void set_parent(Element *parent);
    virtual Element *get_parent() const;
    /// The attributes as texts (`get_unicode_attrs`).
    virtual void unicode_attrs(xml::Attrs &out) const;
    /// Appends this element and its subtree to the sink's current element.
    virtual void generate_dom(xml::Sink &sink);
    /// Appends one element named after field `child` holding the field's text.
    virtual void generate_simple_elt_dom(xml::Sink &sink, Sym child);
    /// Module path and class name, as the interpreter gives the full name of the class.
    virtual std::string class_full_name() const { return info_->full_name(); }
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
    bool parent_assigned() const { return parent_assigned_; }

protected:
    const ClassInfo *info_;

private:
    /// The field `s` as the XML walk reads it (`link` holds the value of `_parent`); throws the
    /// attribute error when the element lacks it.
    const Value *field_for_walk(Sym s, Value &link) const;
    Fields fields_;
    // Weak parent link: the parent owns `self_link_` and clears it when it dies.
    std::shared_ptr<Element *> parent_link_;
    mutable std::shared_ptr<Element *> self_link_;
    bool parent_assigned_ = false;
};

/// Scope of one level of a walk over nested elements; throws ElementError(Recursion) past the cap.
class DepthGuard {
public:
    DepthGuard();
    ~DepthGuard();
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;
};

/// Text form of any value, falling back to the representation form and then to a fixed text, so
/// that a writer never fails on a value it cannot print.
std::string safe_str(const Value &v);
/// `safe_str` without a copy for a text value (the common case); other values are written into
/// `scratch`, which the returned view then refers to.
std::string_view safe_text(const Value &v, std::string &scratch);

/// `Value` holding an element.
inline Value element_value(Element *e) { return e ? Value(ElementRef{Ref<Object>(e)}) : Value(); }

}  // namespace kiv
