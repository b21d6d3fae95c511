// SPDX-License-Identifier: MIT
// Replacing the file at a record's name. See replace.h for what a run
// leaves on disk.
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

#include "beneath.h"
#include "signals.h"
#include "sysio.h"

namespace qxf::unpack {

namespace {

// The temporary name of a given attempt, in the folder of the name, so that
// the final rename stays on one file system. False if it does not fit.
bool temporary_name(unsigned serial, unsigned attempt, char* path, std::size_t capacity)
{
    int n = std::snprintf(path, capacity, ".qxfunpack-%ld-%u-%u", long(getpid()), serial, attempt);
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
Unnamed replace_unnamed(int dir, const char* leaf, unsigned serial, FontSource& source,
                        pthread_mutex_t* exit_lock, int written, bool& by_descriptor,
                        Failure& status, bool& stranded)
{
    int fd = written >= 0 ? written : create_unnamed(dir);
    if (fd < 0)
        return Unnamed::unsupported;
    if (written < 0) {
        const qxf::RebuiltPfb* pfb = source.font(status);
        if (!pfb || !write_font(fd, *pfb)) {
            close(fd);
            if (pfb)
                status = Failure::error_writing;
            return Unnamed::done;
        }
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
Failure replace_in(int dir, const char* leaf, unsigned serial, FontSource& source,
                   pthread_mutex_t* exit_lock, int written, bool& by_descriptor, bool& stranded)
{
    Failure status = Failure::none;
    // A file written ahead that cannot be linked (it was made in a folder
    // above, on another file system) was closed: what follows is then
    // exactly what a run that did not write ahead does.
    if (written >= 0 && replace_unnamed(dir, leaf, serial, source, exit_lock, written,
                                        by_descriptor, status, stranded) == Unnamed::done)
        return status;
    if (replace_unnamed(dir, leaf, serial, source, exit_lock, -1, by_descriptor, status,
                        stranded) == Unnamed::done)
        return status;
    const qxf::RebuiltPfb* pfb = source.font(status);
    if (!pfb)
        return status;

    // A file system without unnamed files: a named temporary, kept from the
    // terminal's signals until it is renamed.
    process::SignalHold hold(exit_lock);
    char path[64];
    int fd = create_temporary(dir, serial, path, sizeof path);
    if (fd < 0)
        return Failure::cannot_rewrite;
    bool ok = write_font(fd, *pfb);
    ok = close(fd) == 0 && ok;
    if (!ok) {
        stranded = unlinkat(dir, path, 0) != 0;
        return Failure::error_writing;
    }
    return rename_over(dir, path, leaf, stranded);
}

}  // namespace

Failure replace_file(int cwd, const char* name, unsigned serial, FontSource& source,
                     pthread_mutex_t* exit_lock, int written, bool& by_descriptor, bool& stranded)
{
    stranded = false;
    // The folders are made, as tar makes them, before anything else: also
    // for a name at which no file can then be created (an empty one, or
    // one ending in "/").
    int length = directory_length(name);
    const char* leaf = name + length;
    int dir = open_folder(cwd, name, length, true);
    if (dir == -1 && written >= 0) {
        // The file written ahead may hold the room or the descriptor that a
        // folder needs: without it, as a run that wrote nothing ahead.
        close(written);
        written = -1;
        dir = open_folder(cwd, name, length, true);
    }
    if (dir == -1 || qxf::names_no_file(name)) {
        if (written >= 0)
            close(written);
        close_folder(cwd, dir);
        return Failure::cannot_rewrite;
    }
    Failure status =
        replace_in(dir, leaf, serial, source, exit_lock, written, by_descriptor, stranded);
    close_folder(cwd, dir);
    return status;
}

bool write_font(int fd, const qxf::RebuiltPfb& pfb)
{
    std::span<const qxf::byte> parts[qxf::rebuilt_parts];
    qxf::rebuilt_pfb_parts(pfb, parts);
    iovec vec[qxf::rebuilt_parts];
    for (std::size_t i = 0; i < qxf::rebuilt_parts; ++i)
        vec[i] = {const_cast<qxf::byte*>(parts[i].data()), parts[i].size()};
    return sysio::write_all(fd, vec, int(qxf::rebuilt_parts));
}

}  // namespace qxf::unpack
