// The comparison of compare.h, through the packer's own reading and
// transform, so that "the same" means what a fresh pack of the file gives.
#include "compare.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "font_io.h"
#include "sysio.h"
#include "unpack_failures.h"

namespace qxf::unpack {

qxf::PackStatus compare_with_file(const char* path, const qxf::byte* body, std::size_t length,
                                  bool& differs)
{
    differs = false;
    int in = -1;
    std::size_t size = 0;
    qxf::PackStatus status = qxf::open_font(path, in, size);
    qxf::byte* font = nullptr;
    if (status == qxf::PackStatus::ok) {
        font = static_cast<qxf::byte*>(std::malloc(size ? size : 1));
        status = font ? qxf::PackStatus::ok : qxf::PackStatus::out_of_memory;
    }
    if (status == qxf::PackStatus::ok) {
        sysio::populate_pages(font, size);
        status = qxf::read_font(in, font, size);
    }
    if (in >= 0)
        close(in);
    std::size_t packed = 0;
    if (status == qxf::PackStatus::ok)
        status = qxf::pack_font(font, size, packed);
    if (status == qxf::PackStatus::ok)
        status = qxf::check_record_name(path);
    if (status == qxf::PackStatus::ok)
        differs = packed != length || std::memcmp(font, body, length) != 0;
    std::free(font);
    return status;
}

void report_difference(const char* path, qxf::PackStatus packed)
{
    char shown[cli::shown_name_capacity];
    cli::show_name(path, shown);
    if (packed == qxf::PackStatus::ok) {
        std::fprintf(stderr, exit_for(Failure::contents_differ).message,
                     shown);
        return;
    }
    std::string_view reason = qxf::failure_reason(packed);
    std::fprintf(stderr, exit_for(Failure::font_not_packed).message, shown,
                 int(reason.size()), reason.data());
}

}  // namespace qxf::unpack
