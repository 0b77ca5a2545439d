// An interrupt of the interpreter (Ctrl-C) on its way through the core.
#pragma once
#include <exception>
#include <memory>
#include <string>

namespace kiv {

/// An interrupt that Python code raised inside a native operation, on its way back to the
/// interpreter. It derives from no standard exception, so that no `catch (const std::exception &)`
/// of the core takes it for an ordinary error and goes on; a catch-all passes it on through
/// `rethrow_if_interrupt`. The binding layer makes it from the interpreter's error, which it carries,
/// and raises that error again where the operation returns to the interpreter.
class Interrupt {
public:
    Interrupt(std::shared_ptr<const void> cause, std::string text);
    virtual ~Interrupt();
    Interrupt(const Interrupt &) = default;
    Interrupt &operator=(const Interrupt &) = default;

    /// The interpreter's error, as the binding layer keeps it.
    const std::shared_ptr<const void> &cause() const { return cause_; }
    /// The error's text form (empty for a bare interrupt).
    const std::string &text() const { return text_; }

private:
    std::shared_ptr<const void> cause_;
    std::string text_;
};

/// Called first in every catch block of the core that takes any error (`catch (...)`, `catch (const
/// std::exception &)`) and does not throw it again: throws the error being handled on when it is an
/// interrupt (an Interrupt, or the interpreter's interrupt, which leaves as an Interrupt), and
/// returns for any other error, which the block may then drop. A source check holds every such
/// block to it.
void rethrow_if_interrupt();

/// Installed by the binding layer: called by `rethrow_if_interrupt` with an error that is not an
/// Interrupt; throws an Interrupt when the error is the interpreter's interrupt, and returns
/// otherwise. Without one, no other error is an interrupt.
void set_interrupt_test(void (*test)(const std::exception_ptr &));

}  // namespace kiv
