#include "os/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace kiv {

namespace {

// Pages are asked for in steps of this many bytes, so that a stop is seen soon.
constexpr size_t kStep = size_t(2) << 20;

}  // namespace

PageMaker::PageMaker(char *begin, char *end) {
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
    const uintptr_t to = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
    if (to <= from) return;
    try {
        thread_ = std::thread([this, from, to] {
            for (uintptr_t at = from; at < to && !stop_.load(std::memory_order_relaxed); at += kStep) {
                size_t n = to - at < kStep ? to - at : kStep;
                if (::madvise(reinterpret_cast<void *>(at), n, MADV_POPULATE_WRITE) != 0) return;
                made_.fetch_add(n, std::memory_order_relaxed);
            }
        });
    } catch (const std::system_error &) {
        // No helper: the writer makes its own pages.
    }
}

PageMaker::~PageMaker() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
}

}  // namespace kiv
