// Pages made ahead of a writer: they are made, and what the writer wrote stays as written.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "os/pages.h"

namespace kiv {
namespace {

TEST(PageMaker, MakesThePagesAheadAndLeavesTheWritersBytes) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE)), size = size_t(16) << 20;
    void *map = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char *mem = static_cast<char *>(map);
    // The page after the range asks whether this kernel makes pages on request at all.
    if (::madvise(mem + size, page, MADV_POPULATE_WRITE) != 0) {
        ::munmap(map, size + page);
        GTEST_SKIP() << "the kernel makes no pages on request (before Linux 5.14)";
    }
    // The writer fills the first half while the helper runs, from an odd start, as a reply's body
    // starts after its head.
    const size_t half = size / 2;
    {
        PageMaker pages(mem + 100, mem + size);
        ASSERT_TRUE(pages.started());
        for (size_t i = 0; i < half; ++i) mem[i] = char('a' + i % 23);
        // Every whole page after the start, before the helper is stopped.
        for (int wait = 0; pages.made() < size - page && wait < 10000; ++wait) ::usleep(1000);
        EXPECT_EQ(pages.made(), size - page);
    }
    for (size_t i = 0; i < half; ++i) ASSERT_EQ(mem[i], char('a' + i % 23)) << "byte " << i;
    for (size_t i = half; i < size; ++i) ASSERT_EQ(mem[i], 0) << "byte " << i;
    // Made pages are resident, the ones the writer never reached included.
    std::vector<unsigned char> resident(size / page);
    ASSERT_EQ(::mincore(mem, size, resident.data()), 0);
    for (size_t p = 1; p < resident.size(); ++p) EXPECT_TRUE(resident[p] & 1) << "page " << p;
    ::munmap(map, size + page);
}

}  // namespace
}  // namespace kiv
