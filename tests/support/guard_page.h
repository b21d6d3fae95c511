// SPDX-License-Identifier: MIT
// A writable page followed by an inaccessible one: bytes placed flush
// against end() make any read or write past them fault at once.
#ifndef QXF_TESTS_GUARD_PAGE_H
#define QXF_TESTS_GUARD_PAGE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

class GuardPage {
public:
    GuardPage()
        : page_(std::size_t(sysconf(_SC_PAGESIZE))),
          map_(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                    -1, 0))
    {
        if (map_ != MAP_FAILED && mprotect(end(), page_, PROT_NONE) != 0) {
            munmap(map_, 2 * page_);
            map_ = MAP_FAILED;
        }
    }
    ~GuardPage()
    {
        if (map_ != MAP_FAILED)
            munmap(map_, 2 * page_);
    }
    GuardPage(const GuardPage&) = delete;
    GuardPage& operator=(const GuardPage&) = delete;

    bool ok() const { return map_ != MAP_FAILED; }
    std::size_t size() const { return page_; }
    // Just past the last accessible byte.
    std::uint8_t* end() const { return static_cast<std::uint8_t*>(map_) + page_; }

private:
    std::size_t page_;
    void* map_;
};

#endif
