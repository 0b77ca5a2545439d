/*
 * Sorts the error being handled into interrupts, which are thrown on, and other errors, which are
 * left to the catch block. Both functions read it from the current exception, so callers pass
 * nothing.
 */
#include "errors/interrupt.h"

#include <exception>
#include <utility>

namespace kiv {

Interrupt::Interrupt(std::shared_ptr<const void> cause, std::string text, std::string class_text)
    : cause_(std::move(cause)), text_(std::move(text)), class_text_(std::move(class_text)) {}

Interrupt::~Interrupt() = default;

namespace {
void (*g_interrupt_test)(const std::exception_ptr &) = nullptr;
}  // namespace

void set_interrupt_test(void (*test)(const std::exception_ptr &)) { g_interrupt_test = test; }

void before_going_on() {
    // With no exception being handled, the bare throw below would call std::terminate.
    if (!std::current_exception()) return;
    try {
        throw;
    } catch (const Interrupt &) {
        throw;
    } catch (...) {
        if (g_interrupt_test) g_interrupt_test(std::current_exception());
    }
}

std::exception_ptr interrupt_to_throw_later() {
    try {
        before_going_on();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

}  // namespace kiv
