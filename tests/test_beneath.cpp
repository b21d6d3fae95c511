// SPDX-License-Identifier: MIT
// The walk below the run's folder (beneath.h). The test binary is linked
// with its syscall() wrapped: after the kernel resolves a folder by openat2,
// the hook puts another folder at that path, as a hostile process could in
// that instant. What the walk then makes must lie in the folder it resolved,
// found with no timing race.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <string>

#include "beneath.h"

namespace {

// The hook's one swap: once armed, right after the next openat2 that
// succeeds, moved_from is renamed to moved_to and a new folder made in its
// place.
struct Swap {
    bool armed = false;
    std::string moved_from, moved_to;
    int openat2_calls = 0;
    bool unavailable = false;  // openat2 refused: an older kernel, a sandbox
};
Swap swap;

}  // namespace

extern "C" long __real_syscall(long number, ...);

extern "C" long __wrap_syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& x : a)
        x = va_arg(ap, long);
    va_end(ap);
    long result = __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (number == SYS_openat2) {
        ++swap.openat2_calls;
        swap.unavailable = result < 0 && (errno == ENOSYS || errno == EPERM);
        if (swap.armed && result >= 0) {
            swap.armed = false;
            std::filesystem::rename(swap.moved_from, swap.moved_to);
            std::filesystem::create_directory(swap.moved_from);
        }
    }
    return result;
}

namespace {

namespace fs = std::filesystem;

struct Scratch {
    fs::path path;
    Scratch()
    {
        char name[] = "/tmp/qxf-beneath-XXXXXX";
        path = mkdtemp(name);
    }
    ~Scratch() { fs::remove_all(path); }
};

bool same_file(int fd, const fs::path& path)
{
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// The folders below the deepest one that stands are made in that folder as
// it was resolved: a folder swapped in at its path afterwards gets nothing,
// and the walk never resolves a component from the run's folder again.
// The run's folder is a descriptor here, not the working directory.
TEST(Beneath, MakesFoldersInTheFolderItResolved)
{
    const struct {
        const char* name;    // the directory part walked
        const char* stands;  // made before; the hook swaps it
        const char* made;    // what the walk makes, below the folder that stood
    } cases[] = {
        {"a/b/", "a", "b"},
        {"a/b/c/", "a", "b/c"},
        {"./a//x/./b/", "a/x", "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch top;
        fs::create_directories(top.path / c.stands);
        const int cwd = open(top.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(cwd, 0);
        swap.moved_from = top.path / c.stands;
        swap.moved_to = top.path / "checked";
        swap.armed = true;
        swap.openat2_calls = 0;
        const std::string name = c.name;
        const int dir = qxf::unpack::open_folder(cwd, name.c_str(), int(name.size()), true);
        ASSERT_GT(swap.openat2_calls, 0) << "the hook is not linked in";
        if (swap.unavailable) {
            swap.armed = false;
            close(cwd);
            GTEST_SKIP() << "openat2 is not to be had here";
        }
        EXPECT_FALSE(swap.armed);
        ASSERT_GE(dir, 0);
        EXPECT_TRUE(same_file(dir, top.path / "checked" / c.made));
        EXPECT_TRUE(fs::is_directory(top.path / "checked" / c.made));
        EXPECT_TRUE(fs::is_empty(top.path / c.stands)) << "made in the folder swapped in";
        qxf::unpack::close_folder(cwd, dir);
        close(cwd);
    }
}

}  // namespace
