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

// A temporary in the directory of name, so the final rename stays on one
// file system. Returns an open descriptor or -1.
int create_temporary(const char* name, unsigned serial, char* path, std::size_t capacity)
{
    const char* slash = std::strrchr(name, '/');
    int dir_length = slash ? int(slash - name + 1) : 0;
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

// The whole file in one gathered write.
bool write_parts(int fd, const std::span<const qxf::byte> (&parts)[qxf::rebuilt_parts])
{
    iovec vec[qxf::rebuilt_parts];
    for (std::size_t i = 0; i < qxf::rebuilt_parts; ++i)
        vec[i] = {const_cast<qxf::byte*>(parts[i].data()), parts[i].size()};
    return qxf::write_all(fd, vec, int(qxf::rebuilt_parts));
}

// Writes the rebuilt font under a temporary name and renames it over name
// only once it is complete, so a failure never damages what stood there.
qxf::UnpackStatus replace_file(const char* name, unsigned serial, const qxf::RebuiltPfb& pfb)
{
    char path[qxf::name_capacity + 64];
    int fd = create_temporary(name, serial, path, sizeof path);
    if (fd < 0)
        return qxf::UnpackStatus::cannot_rewrite;
    std::span<const qxf::byte> parts[qxf::rebuilt_parts];
    qxf::rebuilt_pfb_parts(pfb, parts);
    bool ok = write_parts(fd, parts);
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(path);
        return qxf::UnpackStatus::error_writing;
    }
    if (std::rename(path, name) != 0) {
        unlink(path);
        return qxf::UnpackStatus::cannot_rewrite;
    }
    return qxf::UnpackStatus::ok;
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
        std::fprintf(stderr, "extracting filename=(%s) from_len=%lu\n", header.name,
                     static_cast<unsigned long>(header.length));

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
            status = replace_file(header.name, serial, pfb);
        if (status != qxf::UnpackStatus::ok)
            fail(status);
        std::free(body);
    }
}
