// Memory made ready ahead of the code that writes it.
#pragma once
#include <atomic>
#include <cstddef>
#include <thread>

namespace kiv {

/// Makes the pages of [begin, end) on a helper thread while the caller writes them from the start.
/// The first write to a new page pays for its zeroing and accounting, a fifth of the time of writing
/// a large answer; made here, that cost runs on another core. Pages are made through the kernel
/// only, so the memory's contents stay the writer's alone. The helper stops at `end`, at the first
/// refusal (a kernel without the request), or when the object is destroyed, which waits for it.
/// Should the range be freed while the helper runs (a buffer that outgrew it and moved), the
/// helper's requests fail or make pages of free memory; they never change a byte.
class PageMaker {
public:
    PageMaker(char *begin, char *end);
    ~PageMaker();
    PageMaker(const PageMaker &) = delete;
    PageMaker &operator=(const PageMaker &) = delete;

    /// Whether a helper was started (none when the range holds no whole page or no thread could
    /// be made; the caller's writes then make the pages, as always).
    bool started() const { return thread_.joinable(); }
    /// Bytes made so far (whole pages); for tests.
    size_t made() const { return made_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<size_t> made_{0};
    std::thread thread_;
};

}  // namespace kiv
