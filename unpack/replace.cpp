// Replacing the file at a record's name, and writing a font ahead of its
// turn. See replace.h for what a run leaves on disk.
#include "replace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "signals.h"
#include "sysio.h"

namespace {

// The directory part of name ("" for the working directory) and its length.
int directory_length(const char* name)
{
    const char* slash = std::strrchr(name, '/');
    return slash ? int(slash - name + 1) : 0;
}

// The temporary name of a given attempt, in the directory of name, so that
// the final rename stays on one file system. False if it does not fit.
bool temporary_name(const char* name, unsigned serial, unsigned attempt, char* path,
                    std::size_t capacity)
{
    int n = std::snprintf(path, capacity, "%.*s.qxfunpack-%ld-%u-%u", directory_length(name),
                          name, long(getpid()), serial, attempt);
    return n >= 0 && std::size_t(n) < capacity;
}

// Makes the missing folders of name's path as tar does: every prefix that
// ends just before a "/", with 0777 less the umask. Whatever stands at a
// prefix already (a folder, a link to one, or anything else) is left as it
// is; something that is no folder makes creating the font fail.
void make_folders(const char* name)
{
    char prefix[qxf::name_capacity];
    for (std::size_t i = 1; name[i] != 0 && i < sizeof prefix; ++i) {
        if (name[i] != '/')
            continue;
        std::memcpy(prefix, name, i);
        prefix[i] = 0;
        mkdir(prefix, 0777);
    }
}

// Opens the file at path, first making the folders of name when one is
// missing. Folders are looked at only then, so a stream into folders that
// stand costs no extra call.
int open_in_folders(const char* name, const char* path, int flags)
{
    int fd = open(path, flags, 0666);  // 0666 less the umask
    if (fd >= 0 || errno != ENOENT || !std::strchr(name, '/'))
        return fd;
    make_folders(name);
    return open(path, flags, 0666);
}

// A named temporary beside name. Returns an open descriptor or -1.
int create_temporary(const char* name, unsigned serial, char* path, std::size_t capacity)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        if (!temporary_name(name, serial, attempt, path, capacity))
            return -1;
        int fd = open_in_folders(name, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// The folder that the first length bytes of name (a directory part) name,
// "." for the working directory.
void folder_at(const char* name, int length, char (&dir)[qxf::name_capacity + 2])
{
    if (length == 0)
        std::strcpy(dir, ".");
    else
        std::snprintf(dir, sizeof dir, "%.*s", length, name);
}

constexpr int unnamed_flags = O_TMPFILE | O_WRONLY | O_CLOEXEC;

// An unnamed file in the directory of name, or -1 where the file system
// cannot make one.
int create_unnamed(const char* name)
{
    char dir[qxf::name_capacity + 2];
    folder_at(name, directory_length(name), dir);
    return open_in_folders(name, dir, unnamed_flags);
}

// Gives the unnamed file fd the name path; fails with EEXIST when something
// stands there. A privileged process links the descriptor itself, which
// spares a lookup through /proc; by_descriptor is cleared the first time
// that is refused, so that an ordinary user's run tries it once.
bool link_unnamed(int fd, const char* path, bool& by_descriptor)
{
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (by_descriptor) {
        if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0)
            return true;
        if (errno != ENOENT)
            return false;
        // Refused for want of the privilege, or a folder of path is
        // missing: only the first is the privilege's doing.
        if (linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0)
            return false;
        by_descriptor = false;
        return true;
    }
    if (linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0)
        return true;
    // Without /proc, a privileged process can still link the descriptor.
    return errno == ENOENT && linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0;
}

// The whole file in one gathered write.
bool write_parts(int fd, const std::span<const qxf::byte> (&parts)[qxf::rebuilt_parts])
{
    iovec vec[qxf::rebuilt_parts];
    for (std::size_t i = 0; i < qxf::rebuilt_parts; ++i)
        vec[i] = {const_cast<qxf::byte*>(parts[i].data()), parts[i].size()};
    return qxf::write_all(fd, vec, int(qxf::rebuilt_parts));
}

// Moves the complete file at temporary over name.
qxf::UnpackStatus rename_over(const char* temporary, const char* name, bool& stranded)
{
    if (std::rename(temporary, name) != 0) {
        stranded = unlink(temporary) != 0;
        return qxf::UnpackStatus::cannot_rewrite;
    }
    return qxf::UnpackStatus::ok;
}

// Links the unnamed file fd under a free temporary name beside name.
bool link_temporary(int fd, const char* name, unsigned serial, char* path, std::size_t capacity,
                    bool& by_descriptor)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        if (!temporary_name(name, serial, attempt, path, capacity))
            return false;
        if (link_unnamed(fd, path, by_descriptor))
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

enum class Unnamed { done, unsupported };

// The font is written to an unnamed file, which gets a name only once it is
// complete: straight at name when nothing stands there, otherwise under a
// temporary name that is at once renamed over name. A run killed at any
// other moment leaves nothing behind. Close reports what a network file
// system could not store, so a failing close takes the new name away again.
// written is -1, or an unnamed file that holds the font already.
Unnamed replace_unnamed(const char* name, unsigned serial,
                        const std::span<const qxf::byte> (&parts)[qxf::rebuilt_parts],
                        pthread_mutex_t* exit_lock, int written, bool& by_descriptor,
                        qxf::UnpackStatus& status, bool& stranded)
{
    int fd = written >= 0 ? written : create_unnamed(name);
    if (fd < 0)
        return Unnamed::unsupported;
    if (written < 0 && !write_parts(fd, parts)) {
        close(fd);
        status = qxf::UnpackStatus::error_writing;
        return Unnamed::done;
    }
    bool linked = link_unnamed(fd, name, by_descriptor);
    // A file written ahead was made in the nearest folder that stood then:
    // the folders of name are made now, in the record's turn.
    if (!linked && written >= 0 && errno == ENOENT && std::strchr(name, '/')) {
        make_folders(name);
        linked = link_unnamed(fd, name, by_descriptor);
    }
    if (linked) {
        status = qxf::UnpackStatus::ok;
        if (close(fd) != 0) {
            stranded = unlink(name) != 0;
            status = qxf::UnpackStatus::error_writing;
        }
        return Unnamed::done;
    }
    // Linking a descriptor may not be available here (no /proc and no
    // privilege): the caller writes a named temporary instead.
    if (errno != EEXIST) {
        close(fd);
        return Unnamed::unsupported;
    }
    qxf::ordered::SignalHold hold(exit_lock);
    char path[qxf::name_capacity + 64];
    if (!link_temporary(fd, name, serial, path, sizeof path, by_descriptor)) {
        close(fd);
        return Unnamed::unsupported;
    }
    if (close(fd) != 0) {
        stranded = unlink(path) != 0;
        status = qxf::UnpackStatus::error_writing;
        return Unnamed::done;
    }
    status = rename_over(path, name, stranded);
    return Unnamed::done;
}

}  // namespace

qxf::UnpackStatus replace_file(const char* name, unsigned serial, const qxf::RebuiltPfb& pfb,
                               pthread_mutex_t* exit_lock, int ahead, bool& by_descriptor,
                               bool& stranded)
{
    stranded = false;
    // Nothing can be created at an empty name.
    if (*name == 0) {
        if (ahead >= 0)
            close(ahead);
        return qxf::UnpackStatus::cannot_rewrite;
    }
    std::span<const qxf::byte> parts[qxf::rebuilt_parts];
    qxf::rebuilt_pfb_parts(pfb, parts);
    qxf::UnpackStatus status = qxf::UnpackStatus::ok;
    // A file written ahead that cannot be linked (the folder at name is not
    // the one it was made in, or is no folder now) was closed: what follows
    // is then exactly what a run that did not write ahead does.
    if (ahead >= 0 &&
        replace_unnamed(name, serial, parts, exit_lock, ahead, by_descriptor, status, stranded) ==
            Unnamed::done)
        return status;
    if (replace_unnamed(name, serial, parts, exit_lock, -1, by_descriptor, status, stranded) ==
        Unnamed::done)
        return status;

    // A file system without unnamed files: a named temporary, kept from the
    // terminal's signals until it is renamed.
    qxf::ordered::SignalHold hold(exit_lock);
    char path[qxf::name_capacity + 64];
    int fd = create_temporary(name, serial, path, sizeof path);
    if (fd < 0)
        return qxf::UnpackStatus::cannot_rewrite;
    bool ok = write_parts(fd, parts);
    ok = close(fd) == 0 && ok;
    if (!ok) {
        stranded = unlink(path) != 0;
        return qxf::UnpackStatus::error_writing;
    }
    return rename_over(path, name, stranded);
}

int write_ahead(const char* name, const qxf::RebuiltPfb& pfb)
{
    if (*name == 0)
        return -1;
    // A folder that does not stand yet is made only in the record's turn:
    // until then the file goes to the nearest folder above it that stands,
    // on the same file system as a rule, which gives it the group and the
    // default permissions that a file made in the new folder would get.
    char dir[qxf::name_capacity + 2];
    int length = directory_length(name);
    int fd;
    for (;;) {
        folder_at(name, length, dir);
        fd = open(dir, unnamed_flags, 0666);  // 0666 less the umask
        if (fd >= 0 || errno != ENOENT || length == 0)
            break;
        // The folder above: the path up to the "/" before this folder's.
        do
            --length;
        while (length > 0 && name[length - 1] != '/');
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
