// qxfpack: one PFB font in, one qxf record out on standard output.
//
// The I/O is plain system calls: the font is measured, read into one buffer
// in one go and the record leaves in one gathered write, with no stdio
// buffers to allocate and fault in on the way.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pack.h"
#include "sysio.h"

namespace {

[[noreturn]] void fail(qxf::PackStatus status, const char* operand = "")
{
    const qxf::Failure& f = qxf::pack_failure(status);
    std::fprintf(stderr, f.message, operand);
    std::exit(f.status);
}

// The size of the font behind in, or false when in cannot be measured. This
// is what seeking a stdio stream to the end reports: the file size for a
// regular file, the end position for anything else. A directory opens, but
// it is no font, and seeking one reports a meaningless size: as the operand
// it cannot be opened as a font, on standard input it cannot be read.
bool measure(int in, const char* operand, std::size_t& size)
{
    struct stat st;
    bool known = fstat(in, &st) == 0;
    if (known && S_ISREG(st.st_mode)) {
        size = std::size_t(st.st_size);
        return true;
    }
    if (known && S_ISDIR(st.st_mode)) {
        if (operand)
            fail(qxf::PackStatus::cannot_open, operand);
        fail(qxf::PackStatus::unexpected_eof);
    }
    off_t end = lseek(in, 0, SEEK_END);
    if (end < 0)
        return false;
    size = std::size_t(end);
    return true;
}

const char usage[] =
    "Usage: qxfpack FONT.pfb     write the font as one qxf record named FONT.pfb\n"
    "       qxfpack < FONT.pfb   the same from standard input, named (stdin).pfb\n"
    "       qxfpack --help       show this text\n"
    "       qxfpack --version    show the version\n"
    "The record goes to standard output, never to a terminal; qxfunpack rebuilds\n"
    "the font from it. A name with a \"..\" component is refused, as qxfunpack\n"
    "refuses it.\n"
    "The manual: man qxfpack\n";

const char version[] = "qxfpack " QXF_VERSION "\n";

// Prints text on standard output and ends the run.
[[noreturn]] void answer(const char* text)
{
    if (!qxf::write_bytes(STDOUT_FILENO, text, std::strlen(text)))
        fail(qxf::PackStatus::error_writing);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    qxf::fill_closed_standard_descriptors();
    // Alone, these two answer and read nothing; "./--help" names a file.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
        answer(usage);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        answer(version);

    // Decrypted binary is of no use on a screen, and may drive it.
    if (isatty(STDOUT_FILENO))
        fail(qxf::PackStatus::terminal_output);

    const char* name = "(stdin).pfb";
    int in = STDIN_FILENO;
    if (argc == 2) {
        name = argv[1];
        in = open(name, O_RDONLY);
        if (in < 0)
            fail(qxf::PackStatus::cannot_open, name);
    }

    // The whole font is held in one buffer; a pipe cannot be measured, so
    // it is refused before anything is read.
    std::size_t size = 0;
    if (!measure(in, argc == 2 ? name : nullptr, size))
        fail(qxf::PackStatus::not_seekable);
    if (lseek(in, 0, SEEK_SET) != 0)
        fail(qxf::PackStatus::cannot_seek_back);
    auto* font = static_cast<qxf::byte*>(std::malloc(size ? size : 1));
    if (!font)
        fail(qxf::PackStatus::out_of_memory);
    qxf::populate_pages(font, size);
    for (std::size_t got = 0; got < size;) {
        ssize_t n = read(in, font + got, size - got);
        if (n <= 0)
            fail(qxf::PackStatus::unexpected_eof);
        got += std::size_t(n);
    }

    std::size_t body_length = 0;
    qxf::PackStatus status = qxf::pack_font(font, size, body_length);
    if (status == qxf::PackStatus::ok)
        status = qxf::check_record_name(name);
    if (status != qxf::PackStatus::ok)
        fail(status);

    // "%!qxf <length> <name>\n", then the body.
    char head[32];
    char* digits = head + sizeof head;
    *--digits = ' ';
    std::size_t v = body_length;
    do
        *--digits = char('0' + v % 10);
    while ((v /= 10) != 0);
    digits -= qxf::record_magic.size();
    std::memcpy(digits, qxf::record_magic.data(), qxf::record_magic.size());
    char line_end = '\n';
    iovec parts[] = {
        {digits, std::size_t(head + sizeof head - digits)},
        {const_cast<char*>(name), std::strlen(name)},
        {&line_end, 1},
        {font, body_length},
    };
    if (!qxf::write_all(STDOUT_FILENO, parts, 4))
        fail(qxf::PackStatus::error_writing);
    std::free(font);
    return 0;
}
