// The own-field table: exact-fit growth of one block of values and symbols.
#include "element/fields.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace kiv {

namespace {
constexpr size_t kSlot = sizeof(Value) + sizeof(Sym);
}

void FieldTable::regrow(size_t cap) {
    const size_t n = size();
    size_t bytes = sizeof(Block) + cap * kSlot;
    auto *b = static_cast<Block *>(std::malloc(bytes));
    if (!b) throw std::bad_alloc();
    // The allocator's chunk may be larger than asked; its slack holds further fields for free.
    cap = (malloc_usable_size(b) - sizeof(Block)) / kSlot;
    b->size = uint32_t(n);
    b->cap = uint32_t(cap);
    if (b_) {
        // Values hold no pointers into themselves, so their bytes move as they are.
        std::memcpy(static_cast<void *>(values_of(b)), values_of(b_), n * sizeof(Value));
        std::memcpy(syms_of(b), syms_of(b_), n * sizeof(Sym));
        std::free(b_);
    }
    b_ = b;
}

void FieldTable::reserve(size_t n) {
    if (n > capacity()) regrow(n);
}

void FieldTable::append(Sym s, Value v, bool deferred) {
    if (size() == capacity()) regrow(size() + 1);
    const uint32_t i = b_->size;
    new (values_of(b_) + i) Value(std::move(v));
    syms_of(b_)[i] = deferred ? (s | kDeferred) : s;
    b_->size = i + 1;
}

void FieldTable::erase_at(size_t i) {
    Value *vals = values_of(b_);
    Sym *syms = syms_of(b_);
    const size_t n = b_->size;
    // The field leaves the table before its value is dropped: dropping it may reach this element.
    Value gone(std::move(vals[i]));
    vals[i].~Value();
    std::memmove(static_cast<void *>(vals + i), vals + i + 1, (n - i - 1) * sizeof(Value));
    std::memmove(syms + i, syms + i + 1, (n - i - 1) * sizeof(Sym));
    b_->size = uint32_t(n - 1);
}

bool FieldTable::erase(Sym s) {
    size_t i = index_of(s);
    if (i == npos) return false;
    erase_at(i);
    return true;
}

void FieldTable::clear() {
    if (!b_) return;
    Block *b = b_;
    b_ = nullptr;
    Value *vals = values_of(b);
    for (uint32_t i = 0; i < b->size; ++i) vals[i].~Value();
    std::free(b);
}

}  // namespace kiv
