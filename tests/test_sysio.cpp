// SPDX-License-Identifier: MIT
// The descriptor table grown before threads share it (sysio.h): it holds
// the descriptors asked for, within the limit on open files, and leaves no
// descriptor open behind it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sysio.h"

namespace {

// The table's size as the kernel reports it.
long table_size()
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long size = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "FDSize: %ld", &size) == 1)
            break;
    std::fclose(f);
    return size;
}

long open_descriptors()
{
    long n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

}  // namespace

TEST(Sysio, GrowsTheDescriptorTableWithinTheLimit)
{
    const struct {
        const char* name;
        rlim_t limit;  // 0: the test's own
        unsigned ask;
        long least, most;  // the table's size after
    } cases[] = {
        {"as asked", 0, 700, 700, 1L << 20},
        {"up to the limit", 200, 1000, 200, 256},
        {"nothing asked", 0, 0, 0, 1L << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In a child of its own: the limit and the table are the process's.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            rlimit own;
            getrlimit(RLIMIT_NOFILE, &own);
            rlimit bound = {c.limit, own.rlim_max};
            if (c.limit != 0 && setrlimit(RLIMIT_NOFILE, &bound) != 0)
                _exit(10);
            rlim_t soft = c.limit != 0 ? c.limit : own.rlim_cur;
            long least = std::min<long>(c.least, long(soft));
            long before = open_descriptors(), size_before = table_size();
            qxf::sysio::grow_descriptor_table(c.ask);
            long size = table_size();
            if (open_descriptors() != before)
                _exit(11);
            if (size < least || size < size_before || size > c.most)
                _exit(12);
            _exit(0);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0) << "10: limit not set, 11: a descriptor left open, "
                                         "12: the table's size out of bounds";
    }
}
