// An error of the interpreter that no catch-all may swallow, on its way through the core.
#pragma once
#include <exception>
#include <memory>
#include <string>

namespace kiv {

/// An interrupt on its way back to the interpreter: any error that Python code raised inside a
/// native operation and that `except Exception` would not take (KeyboardInterrupt, SystemExit,
/// GeneratorExit, a program's own BaseException). It derives from no standard exception, so that no
/// `catch (const std::exception &)` of the core takes it for an ordinary error and goes on. The
/// binding layer makes it from the interpreter's error, which it carries, and raises that error
/// again where the operation returns to the interpreter.
class Interrupt {
public:
    Interrupt(std::shared_ptr<const void> cause, std::string text,
              std::string class_text = "<class 'KeyboardInterrupt'>");
    virtual ~Interrupt();
    Interrupt(const Interrupt &) = default;
    Interrupt &operator=(const Interrupt &) = default;

    /// The interpreter's error, as the binding layer keeps it.
    const std::shared_ptr<const void> &cause() const { return cause_; }
    /// The error's text form (empty for a bare interrupt).
    const std::string &text() const { return text_; }
    /// The error's class as the interpreter prints it (`<class 'SystemExit'>`), as a fault names it.
    const std::string &class_text() const { return class_text_; }

private:
    std::shared_ptr<const void> cause_;
    std::string text_;
    std::string class_text_;
};

/// First call of every catch block that goes on after the error it caught (drops it, logs it,
/// answers a default, takes another road): throws the error on when it is an interrupt, and
/// returns for any other error. A source check holds every catch-all of the core to it.
void before_going_on();

/// In a catch block that must finish its work before it may throw: the error being handled when it
/// is an interrupt (as an Interrupt), else null; the block throws it once its work is done.
std::exception_ptr interrupt_to_throw_later();

/// Installed by the binding layer: called by `before_going_on` with an error that is not an
/// Interrupt; throws an Interrupt when the error is one of the interpreter's interrupts, and returns
/// otherwise. Without one, no other error is an interrupt.
void set_interrupt_test(void (*test)(const std::exception_ptr &));

}  // namespace kiv
