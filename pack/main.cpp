// qxfpack: one PFB font in, one qxf record out on standard output.
#include <cstdio>
#include <cstdlib>

#include "pack.h"

namespace {

[[noreturn]] void fail(qxf::PackStatus status, const char* operand = "")
{
    const qxf::Failure& f = qxf::pack_failure(status);
    std::fprintf(stderr, f.message, operand);
    std::exit(f.status);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* name = "(stdin).pfb";
    if (argc == 2) {
        name = argv[1];
        if (!std::freopen(name, "rb", stdin))
            fail(qxf::PackStatus::cannot_open, name);
    }

    // The whole font is held in one buffer; a pipe cannot be measured, so
    // it is refused before anything is read.
    if (std::fseek(stdin, 0, SEEK_END) != 0)
        fail(qxf::PackStatus::not_seekable);
    // An unreadable position becomes the largest size, which no allocation
    // satisfies.
    std::size_t size = std::size_t(std::ftell(stdin));
    if (std::fseek(stdin, 0, SEEK_SET) != 0)
        fail(qxf::PackStatus::cannot_seek_back);
    auto* font = static_cast<qxf::byte*>(std::malloc(size ? size : 1));
    if (!font)
        fail(qxf::PackStatus::out_of_memory);
    if (std::fread(font, 1, size, stdin) != size)
        fail(qxf::PackStatus::unexpected_eof);

    std::size_t body_length = 0;
    qxf::PackStatus status = qxf::pack_font(font, size, body_length);
    if (status != qxf::PackStatus::ok)
        fail(status);

    std::printf(qxf::record_header_format, static_cast<unsigned long>(body_length), name);
    std::fwrite(font, 1, body_length, stdout);
    std::free(font);
    if (std::ferror(stdin))
        fail(qxf::PackStatus::error_reading);
    // Flush first: a write that fails only when the buffer drains must
    // still be reported.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fail(qxf::PackStatus::error_writing);
    return 0;
}
