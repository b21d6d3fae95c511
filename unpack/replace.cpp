// SPDX-License-Identifier: MIT
// Replacing the file at a record's name, and writing a font ahead of its
// turn. See replace.h for what a run leaves on disk.
#include "replace.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "signals.h"
#include "sysio.h"

namespace qxf::unpack {

namespace {

// The directory part of name ("" for the working directory) and its length.
int directory_length(const char* name)
{
    const char* slash = std::strrchr(name, '/');
    return slash ? int(slash - name + 1) : 0;
}

// Whether the first length bytes of name hold only empty and "."
// components, and so name the working directory itself.
bool names_top(const char* name, int length)
{
    for (int i = 0; i < length; ++i) {
        if (name[i] == '/')
            continue;
        if (name[i] != '.' || (i + 1 < length && name[i + 1] != '/'))
            return false;
    }
    return true;
}

// Whether no file can stand at the last component (nothing, or ".").
bool no_file_at(const char* leaf)
{
    return *leaf == 0 || std::strcmp(leaf, ".") == 0;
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
    char part[qxf::name_capacity];
    for (int i = begin; i < length;) {
        int n = 0;
        while (i + n < length && name[i + n] != '/')
            ++n;
        if (n > 1 || (n == 1 && name[i] != '.')) {
            std::memcpy(part, name + i, std::size_t(n));
            part[n] = 0;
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
        i += n + 1;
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

// The folder of a directory part, as walk_folders opens it. The deepest
// folder that stands is opened by openat2, going up while a folder is
// missing, which costs one call for a folder that stands; with make, the
// missing ones below it are then made and opened one at a time. Without
// openat2, the walk goes from cwd.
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

// The temporary name of a given attempt, in the folder of the name, so that
// the final rename stays on one file system. False if it does not fit.
bool temporary_name(unsigned serial, unsigned attempt, char* path, std::size_t capacity)
{
    int n = std::snprintf(path, capacity, ".qxfunpack-%ld-%u-%u", long(getpid()), serial,
                          attempt);
    return n >= 0 && std::size_t(n) < capacity;
}

// A named temporary in dir. Returns an open descriptor or -1.
int create_temporary(int dir, unsigned serial, char* path, std::size_t capacity)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        if (!temporary_name(serial, attempt, path, capacity))
            return -1;
        // 0666 less the umask
        int fd = openat(dir, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

constexpr int unnamed_flags = O_TMPFILE | O_WRONLY | O_CLOEXEC;

// An unnamed file in dir, or -1 where the file system cannot make one.
int create_unnamed(int dir)
{
    return openat(dir, ".", unnamed_flags, 0666);  // 0666 less the umask
}

// Gives the unnamed file fd the name leaf in dir; fails with EEXIST when
// something stands there. A privileged process links the descriptor
// itself, which spares a lookup through /proc; by_descriptor is cleared the
// first time that is refused, so that an ordinary user's run tries it once.
bool link_unnamed(int fd, int dir, const char* leaf, bool& by_descriptor)
{
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (by_descriptor) {
        if (linkat(fd, "", dir, leaf, AT_EMPTY_PATH) == 0)
            return true;
        if (errno != ENOENT)
            return false;
        // Refused for want of the privilege, or the folder was removed
        // meanwhile: only the first is the privilege's doing.
        if (linkat(AT_FDCWD, self, dir, leaf, AT_SYMLINK_FOLLOW) != 0)
            return false;
        by_descriptor = false;
        return true;
    }
    if (linkat(AT_FDCWD, self, dir, leaf, AT_SYMLINK_FOLLOW) == 0)
        return true;
    // Without /proc, a privileged process can still link the descriptor.
    return errno == ENOENT && linkat(fd, "", dir, leaf, AT_EMPTY_PATH) == 0;
}

// The whole file in one gathered write.
bool write_parts(int fd, const std::span<const qxf::byte> (&parts)[qxf::rebuilt_parts])
{
    iovec vec[qxf::rebuilt_parts];
    for (std::size_t i = 0; i < qxf::rebuilt_parts; ++i)
        vec[i] = {const_cast<qxf::byte*>(parts[i].data()), parts[i].size()};
    return sysio::write_all(fd, vec, int(qxf::rebuilt_parts));
}

// Moves the complete file at temporary over leaf, both in dir.
Failure rename_over(int dir, const char* temporary, const char* leaf, bool& stranded)
{
    if (renameat(dir, temporary, dir, leaf) != 0) {
        stranded = unlinkat(dir, temporary, 0) != 0;
        return Failure::cannot_rewrite;
    }
    return Failure::none;
}

// Links the unnamed file fd under a free temporary name in dir.
bool link_temporary(int fd, int dir, unsigned serial, char* path, std::size_t capacity,
                    bool& by_descriptor)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        if (!temporary_name(serial, attempt, path, capacity))
            return false;
        if (link_unnamed(fd, dir, path, by_descriptor))
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

enum class Unnamed { done, unsupported };

// The font is written to an unnamed file, which gets a name only once it is
// complete: straight at leaf when nothing stands there, otherwise under a
// temporary name that is at once renamed over leaf. A run killed at any
// other moment leaves nothing behind. Close reports what a network file
// system could not store, so a failing close takes the new name away again.
// written is -1, or an unnamed file that holds the font already.
Unnamed replace_unnamed(int dir, const char* leaf, unsigned serial,
                        const std::span<const qxf::byte> (&parts)[qxf::rebuilt_parts],
                        pthread_mutex_t* exit_lock, int written, bool& by_descriptor,
                        Failure& status, bool& stranded)
{
    int fd = written >= 0 ? written : create_unnamed(dir);
    if (fd < 0)
        return Unnamed::unsupported;
    if (written < 0 && !write_parts(fd, parts)) {
        close(fd);
        status = Failure::error_writing;
        return Unnamed::done;
    }
    if (link_unnamed(fd, dir, leaf, by_descriptor)) {
        status = Failure::none;
        if (close(fd) != 0) {
            stranded = unlinkat(dir, leaf, 0) != 0;
            status = Failure::error_writing;
        }
        return Unnamed::done;
    }
    // Linking a descriptor may not be available here (no /proc and no
    // privilege), or a file written ahead lies on another file system than
    // its folder: the caller writes the font afresh.
    if (errno != EEXIST) {
        close(fd);
        return Unnamed::unsupported;
    }
    process::SignalHold hold(exit_lock);
    char path[64];
    if (!link_temporary(fd, dir, serial, path, sizeof path, by_descriptor)) {
        close(fd);
        return Unnamed::unsupported;
    }
    if (close(fd) != 0) {
        stranded = unlinkat(dir, path, 0) != 0;
        status = Failure::error_writing;
        return Unnamed::done;
    }
    status = rename_over(dir, path, leaf, stranded);
    return Unnamed::done;
}

// replace_file once the folder dir of the name stands and is checked.
Failure replace_in(int dir, const char* leaf, unsigned serial,
                             const qxf::RebuiltPfb& pfb, pthread_mutex_t* exit_lock, int ahead,
                             bool& by_descriptor, bool& stranded)
{
    std::span<const qxf::byte> parts[qxf::rebuilt_parts];
    qxf::rebuilt_pfb_parts(pfb, parts);
    Failure status = Failure::none;
    // A file written ahead that cannot be linked (it was made in a folder
    // above, on another file system) was closed: what follows is then
    // exactly what a run that did not write ahead does.
    if (ahead >= 0 && replace_unnamed(dir, leaf, serial, parts, exit_lock, ahead, by_descriptor,
                                      status, stranded) == Unnamed::done)
        return status;
    if (replace_unnamed(dir, leaf, serial, parts, exit_lock, -1, by_descriptor, status,
                        stranded) == Unnamed::done)
        return status;

    // A file system without unnamed files: a named temporary, kept from the
    // terminal's signals until it is renamed.
    process::SignalHold hold(exit_lock);
    char path[64];
    int fd = create_temporary(dir, serial, path, sizeof path);
    if (fd < 0)
        return Failure::cannot_rewrite;
    bool ok = write_parts(fd, parts);
    ok = close(fd) == 0 && ok;
    if (!ok) {
        stranded = unlinkat(dir, path, 0) != 0;
        return Failure::error_writing;
    }
    return rename_over(dir, path, leaf, stranded);
}

}  // namespace

Failure replace_file(int cwd, const char* name, unsigned serial,
                               const qxf::RebuiltPfb& pfb, pthread_mutex_t* exit_lock, int ahead,
                               bool& by_descriptor, bool& stranded)
{
    stranded = false;
    // The folders are made, as tar makes them, before anything else: also
    // for a name at which no file can then be created (an empty one, or
    // one ending in "/").
    int length = directory_length(name);
    const char* leaf = name + length;
    int dir = open_folder(cwd, name, length, true);
    if (dir == -1 && ahead >= 0) {
        // The file written ahead may hold the room or the descriptor that a
        // folder needs: without it, as a run that wrote nothing ahead.
        close(ahead);
        ahead = -1;
        dir = open_folder(cwd, name, length, true);
    }
    if (dir == -1 || no_file_at(leaf)) {
        if (ahead >= 0)
            close(ahead);
        close_folder(cwd, dir);
        return Failure::cannot_rewrite;
    }
    Failure status =
        replace_in(dir, leaf, serial, pfb, exit_lock, ahead, by_descriptor, stranded);
    close_folder(cwd, dir);
    return status;
}

int write_ahead(int cwd, const char* name, const qxf::RebuiltPfb& pfb)
{
    int length = directory_length(name);
    if (no_file_at(name + length))
        return -1;
    // A folder that does not stand yet is made only in the record's turn:
    // until then the file goes to the nearest folder above it that stands,
    // on the same file system as a rule, which gives it the group and the
    // default permissions that a file made in the new folder would get.
    // openat2 makes it in the folder it resolves, in one call.
    int fd = -1;
    while (!names_top(name, length)) {
        fd = open_beneath(cwd, name, length, unnamed_flags, 0666);  // 0666 less the umask
        if (fd >= 0 || errno != ENOENT)
            break;
        length = parent_length(name, length);
    }
    if (names_top(name, length)) {
        fd = create_unnamed(cwd);
    } else if (fd < 0 && no_openat2(errno)) {
        int dir = walk_folders(cwd, cwd, name, 0, length, false);
        if (dir == -1)
            return -1;
        fd = create_unnamed(dir);
        close_folder(cwd, dir);
    }
    if (fd < 0)
        return -1;
    std::span<const qxf::byte> parts[qxf::rebuilt_parts];
    qxf::rebuilt_pfb_parts(pfb, parts);
    if (!write_parts(fd, parts)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace qxf::unpack
