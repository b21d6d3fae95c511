// SPDX-License-Identifier: MIT
// The walk of beneath.h.
#include "beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "qxfcore.h"

namespace qxf::unpack {

namespace {

// Whether name[0, length) holds only empty and "." components, and so names
// the run's folder itself.
bool names_top(const char* name, int length)
{
    std::size_t at = 0;
    return qxf::next_component({name, std::size_t(length)}, at).empty();
}

constexpr int folder_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the folder that name[begin, length) (a directory part) names below
// the folder at (cwd or a folder below it) one component at a time, each
// relative to the folder checked before it. O_NOFOLLOW makes a symbolic
// link fail (ENOTDIR or ELOOP) rather than be opened; a component is never
// given with a trailing "/", which would follow it. A missing folder is made
// when make holds, with 0777 less the umask, and opened the same way:
// whatever then stands there, a folder or not, is what is checked. Without
// make, the walk stops at the deepest folder that stands. at is closed once
// left, unless it is cwd. Returns the folder (cwd itself, which may be
// AT_FDCWD, when no component is opened), or -1.
int walk_folders(int cwd, int at, const char* name, int begin, int length, bool make)
{
    std::string_view part_of{name, std::size_t(length)};
    std::size_t i = std::size_t(begin);
    char part[qxf::name_capacity];
    for (std::string_view c; !(c = qxf::next_component(part_of, i)).empty();) {
        std::memcpy(part, c.data(), c.size());
        part[c.size()] = 0;
        int next = openat(at, part, folder_flags);
        if (next < 0 && errno == ENOENT) {
            if (!make)
                return at;
            if (mkdirat(at, part, 0777) == 0 || errno == EEXIST)
                next = openat(at, part, folder_flags);
        }
        if (at != cwd)
            close(at);
        if (next < 0)
            return -1;
        at = next;
    }
    return at;
}

// The length of the directory part one folder up from name[0, length).
int parent_length(const char* name, int length)
{
    do
        --length;
    while (length > 0 && name[length - 1] != '/');
    return length;
}

// openat2 of name[0, length) below cwd, refusing any symbolic link on the
// way: one call resolves a folder, and opens in it with flags and mode.
int open_beneath(int cwd, const char* name, int length, int flags, unsigned mode)
{
    char dir[qxf::name_capacity];
    std::memcpy(dir, name, std::size_t(length));
    dir[length] = 0;
    open_how how{};
    how.flags = unsigned(flags);
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return int(syscall(SYS_openat2, cwd, dir, &how, sizeof how));
}

// Where openat2 is not to be had: an older kernel, a sandbox that forbids
// it, or a lookup it could not vouch for.
bool no_openat2(int error)
{
    return error == ENOSYS || error == EPERM || error == EAGAIN;
}

}  // namespace

int directory_length(const char* name)
{
    const char* slash = std::strrchr(name, '/');
    return slash ? int(slash - name + 1) : 0;
}

// The deepest folder that stands is opened by openat2, going up while a
// folder is missing, which costs one call for a folder that stands; with
// make, the missing ones below it are then made and opened one at a time.
// Without openat2, the walk goes from cwd.
int open_folder(int cwd, const char* name, int length, bool make)
{
    int stands = length;
    int fd = cwd;
    while (!names_top(name, stands)) {
        fd = open_beneath(cwd, name, stands, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd >= 0)
            break;
        if (no_openat2(errno))
            return walk_folders(cwd, cwd, name, 0, length, make);
        if (errno != ENOENT)
            return -1;
        stands = parent_length(name, stands);
        fd = cwd;
    }
    if (stands == length || !make)
        return fd;
    return walk_folders(cwd, fd, name, stands, length, make);
}

void close_folder(int cwd, int dir)
{
    if (dir != cwd && dir >= 0)
        close(dir);
}

int open_in_deepest_folder(int cwd, const char* name, int length, int flags, unsigned mode)
{
    int fd = -1;
    while (!names_top(name, length)) {
        fd = open_beneath(cwd, name, length, flags, mode);
        if (fd >= 0 || errno != ENOENT)
            break;
        length = parent_length(name, length);
    }
    if (names_top(name, length))
        return openat(cwd, ".", flags, mode);
    if (fd < 0 && no_openat2(errno)) {
        int dir = walk_folders(cwd, cwd, name, 0, length, false);
        if (dir == -1)
            return -1;
        fd = openat(dir, ".", flags, mode);
        close_folder(cwd, dir);
    }
    return fd;
}

}  // namespace qxf::unpack
