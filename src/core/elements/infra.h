// tavrin.kivreport.infra: the leaf elements of infrastructure: log-file pointer, cross reference,
// checkpoint, image, pause and error.
#pragma once
#include "element/element.h"

// Field names of this module's classes that other files read too.
namespace kiv::sym {
KIV_SHARED_SYM(file, "file")
KIV_SHARED_SYM(pausefile, "pausefile")
KIV_SHARED_SYM(line, "line")
}  // namespace kiv::sym

namespace kiv {

/// Log-file pointer: the path of a run's log file and the slice of it (`begin`, `size` in `attrs`)
/// that one section wrote. Written as one element whose text is the file's name.
class LogFile : public Element {
    KIV_ELEMENT(LogFile, Element)

    /// The parent's logging mode, asking further up past parents whose answer fails; `SingleFile`
    /// when no parent answers.
    Value get_logging_mode() const override;
    void generate_dom(xml::Sink &sink) override;
};

/// Cross reference to a place in a source file (`file`, `line`); empty values never replace set ones.
KIV_DECLARE_ELEMENT(XRef, Element);

/// A named checkpoint with its result.
KIV_DECLARE_ELEMENT(Checkpoint, Element);

/// An image, by name and directory.
KIV_DECLARE_ELEMENT(Image, Element);

/// One pause of the run; the first `set_args` starts it.
class Pause : public Element {
    KIV_ELEMENT(Pause, Element)

    /// Applies the keys, then starts the pause unless it is started already.
    void set_args(const Dict &kw) override;
};

/// An error of one of three causes, written as the form of its log-file pointer (tag "info").
class ErrorType : public Element {
    KIV_ELEMENT(ErrorType, Element)

    void generate_dom(xml::Sink &sink) override;
};

/// Whether `v` is an integer or decimal text as `int()` reads it (`parse_decimal`), within 64 bits:
/// what slice numbers and result counts accept.
bool is_count(const Value &v);
/// What `is_count` accepts, in words, for the error that refuses anything else.
inline constexpr const char *kCountWanted = "an integer of at most 64 bits or the decimal text of one";
/// `v` as an integer when it is the text of one (booleans become 0 or 1); otherwise `v` unchanged.
Value count_value(const Value &v);

}  // namespace kiv
