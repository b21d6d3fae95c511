// qxfunpack: a stream of qxf records in, one PFB file per record out.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sysio.h"
#include "unpack.h"

namespace {

[[noreturn]] void fail(qxf::UnpackStatus status, const char* operand = "")
{
    const qxf::Failure& f = qxf::unpack_failure(status);
    std::fprintf(stderr, f.message, operand);
    std::exit(f.status);
}

// The directory part of name ("" for the working directory) and its length.
int directory_length(const char* name)
{
    const char* slash = std::strrchr(name, '/');
    return slash ? int(slash - name + 1) : 0;
}

// A named temporary in the directory of name, so the final rename stays on
// one file system. Returns an open descriptor or -1.
int create_temporary(const char* name, unsigned serial, char* path, std::size_t capacity)
{
    int dir_length = directory_length(name);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        int n = std::snprintf(path, capacity, "%.*s.qxfunpack-%ld-%u-%u", dir_length, name,
                              long(getpid()), serial, attempt);
        if (n < 0 || std::size_t(n) >= capacity)
            return -1;
        // 0666 less the umask, as for any newly created file.
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// An unnamed file in the directory of name, or -1 where the file system
// cannot make one.
int create_unnamed(const char* name)
{
    char dir[qxf::name_capacity + 2];
    int dir_length = directory_length(name);
    if (dir_length == 0)
        std::strcpy(dir, ".");
    else
        std::snprintf(dir, sizeof dir, "%.*s", dir_length, name);
    return open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

// Gives the unnamed file fd the name path; fails with EEXIST when something
// stands there.
bool link_unnamed(int fd, const char* path)
{
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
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

// Blocks the signals that end a run from a terminal or a supervisor for the
// instant in which a complete font stands under a temporary name.
struct SignalGuard {
    sigset_t saved;
    SignalGuard()
    {
        sigset_t ending;
        sigemptyset(&ending);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaddset(&ending, s);
        sigprocmask(SIG_BLOCK, &ending, &saved);
    }
    ~SignalGuard() { sigprocmask(SIG_SETMASK, &saved, nullptr); }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;
};

// Moves the complete file at temporary over name.
qxf::UnpackStatus rename_over(const char* temporary, const char* name)
{
    if (std::rename(temporary, name) != 0) {
        unlink(temporary);
        return qxf::UnpackStatus::cannot_rewrite;
    }
    return qxf::UnpackStatus::ok;
}

enum class Unnamed { done, unsupported };

// The font is written to an unnamed file, which gets a name only once it is
// complete: straight at name when nothing stands there, otherwise under a
// temporary name that is at once renamed over name. A run killed at any
// other moment leaves nothing behind.
Unnamed replace_unnamed(const char* name, unsigned serial,
                        const std::span<const qxf::byte> (&parts)[qxf::rebuilt_parts],
                        qxf::UnpackStatus& status)
{
    int fd = create_unnamed(name);
    if (fd < 0)
        return Unnamed::unsupported;
    if (!write_parts(fd, parts)) {
        close(fd);
        status = qxf::UnpackStatus::error_writing;
        return Unnamed::done;
    }
    char path[qxf::name_capacity + 64];
    bool linked_at_name = link_unnamed(fd, name);
    bool name_taken = !linked_at_name && errno == EEXIST;
    bool linked_at_temporary = false;
    SignalGuard guard;
    if (name_taken) {
        for (unsigned attempt = 0; attempt < 100 && !linked_at_temporary; ++attempt) {
            std::snprintf(path, sizeof path, "%.*s.qxfunpack-%ld-%u-%u", directory_length(name),
                          name, long(getpid()), serial, attempt);
            linked_at_temporary = link_unnamed(fd, path);
            if (!linked_at_temporary && errno != EEXIST)
                break;
        }
    }
    if (!linked_at_name && !linked_at_temporary) {
        // Linking a descriptor is not available here (no /proc and no
        // privilege): the caller writes a named temporary instead.
        close(fd);
        return Unnamed::unsupported;
    }
    // Close reports what a network file system could not store.
    if (close(fd) != 0) {
        unlink(linked_at_name ? name : path);
        status = qxf::UnpackStatus::error_writing;
        return Unnamed::done;
    }
    status = linked_at_name ? qxf::UnpackStatus::ok : rename_over(path, name);
    return Unnamed::done;
}

// Writes the rebuilt font and puts it at name only once it is complete, so
// a failure never damages what stood there.
qxf::UnpackStatus replace_file(const char* name, unsigned serial, const qxf::RebuiltPfb& pfb)
{
    // Nothing can be created at an empty name.
    if (*name == 0)
        return qxf::UnpackStatus::cannot_rewrite;
    std::span<const qxf::byte> parts[qxf::rebuilt_parts];
    qxf::rebuilt_pfb_parts(pfb, parts);
    qxf::UnpackStatus status = qxf::UnpackStatus::ok;
    if (replace_unnamed(name, serial, parts, status) == Unnamed::done)
        return status;

    // A file system without unnamed files: a named temporary, kept from the
    // terminal's signals until it is renamed.
    SignalGuard guard;
    char path[qxf::name_capacity + 64];
    int fd = create_temporary(name, serial, path, sizeof path);
    if (fd < 0)
        return qxf::UnpackStatus::cannot_rewrite;
    bool ok = write_parts(fd, parts);
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(path);
        return qxf::UnpackStatus::error_writing;
    }
    return rename_over(path, name);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3)
        return 0;
    // Under a file size limit a write must fail and be cleaned up like any
    // other write error, not kill the process and strand its temporary.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc == 2 && !std::freopen(argv[1], "rb", stdin))
        fail(qxf::UnpackStatus::cannot_open, argv[1]);

    for (unsigned serial = 0;; ++serial) {
        qxf::HeaderParse parse;
        qxf::header_begin(parse);
        qxf::HeaderStep step;
        do
            step = qxf::header_feed(parse, getc_unlocked(stdin));
        while (step == qxf::HeaderStep::more);
        if (step == qxf::HeaderStep::end_of_stream) {
            if (std::ferror(stdin))
                fail(qxf::UnpackStatus::error_reading);
            return 0;
        }
        if (step != qxf::HeaderStep::done)
            fail(qxf::header_status(step));

        const qxf::RecordHeader& header = parse.header;
        const char* path = qxf::output_path(header.name);
        char shown[qxf::shown_name_capacity];
        qxf::show_name(path, shown);
        std::fprintf(stderr, "extracting filename=(%s) from_len=%lu\n", shown,
                     static_cast<unsigned long>(header.length));
        if (!qxf::path_is_safe(path))
            fail(qxf::UnpackStatus::unsafe_name);

        // 64-bit size: length + spare cannot wrap.
        std::size_t length = header.length;
        auto* body = static_cast<qxf::byte*>(std::malloc(length + qxf::body_spare));
        if (!body)
            fail(qxf::UnpackStatus::out_of_memory);
        qxf::populate_pages(body, length);
        if (std::fread(body, 1, length, stdin) != length)
            fail(qxf::UnpackStatus::truncated_body);

        qxf::RebuiltPfb pfb;
        qxf::UnpackStatus status = qxf::rebuild_pfb(body, length, pfb);
        if (status == qxf::UnpackStatus::ok)
            status = replace_file(path, serial, pfb);
        if (status != qxf::UnpackStatus::ok)
            fail(status);
        std::free(body);
    }
}
