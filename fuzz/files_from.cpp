// SPDX-License-Identifier: MIT
// The list run, in this process: a list and a few small fonts carved from
// the input are laid out in a fresh folder and packed by run_list on the
// calling thread alone and on several, the list read once from a regular
// file and once from a pipe. Both runs must give the same records, lines
// and status, and the records must be those of one `qxfpack PATH` per
// entry: each font packed alone, under its entry as its name.
//
// The input is the list, then the fonts a, b, c, s/e and "n\nl" (a name
// with an LF, which only a list of NUL-ended entries can name), each piece
// after the separator "\0QXF\0"; its first byte chooses what ends an entry
// (odd: NUL, as --files0-from reads it, even: LF). The folder also holds the
// folder s and the FIFO p. A list with an absolute entry or a ".."
// component is skipped: every path must stay inside the folder.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "files_from.h"
#include "fuzz_support.h"

namespace {

constexpr std::string_view separator("\0QXF\0", 5);
const char* const font_names[] = {"a", "b", "c", "s/e", "n\nl"};
constexpr std::size_t font_count = std::size(font_names);

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string contents(int fd)
{
    std::string s;
    char buf[65536];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0)
            return s;
        s.append(buf, std::size_t(n));
        at += n;
    }
}

bool write_whole(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n <= 0)
            return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

// The list's entries as the run reads them, up to one too long.
std::vector<std::string> entries(std::string_view list, char end)
{
    std::vector<std::string> out;
    while (!list.empty()) {
        std::size_t stop = list.find(end);
        std::string_view entry = list.substr(0, stop);
        if (entry.size() > qxf::pack::max_list_entry)
            break;
        if (!entry.empty())
            out.emplace_back(entry);
        if (stop == std::string_view::npos)
            break;
        list.remove_prefix(stop + 1);
    }
    return out;
}

bool stays_inside(const std::string& path)
{
    if (path[0] == '/')
        return false;
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        if (path.compare(at, slash - at, "..") == 0)
            return false;
        at = slash + 1;
    }
    return true;
}

// What `qxfpack PATH` writes on standard output, run in folder.
std::string one_font(int folder, const std::string& path)
{
    if (path.find('\0') != std::string::npos)
        return "";
    int fd = openat(folder, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "";
    struct stat st;
    std::string font;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular)
        font = contents(fd);
    close(fd);
    fuzz::Bytes body;
    if (!regular || fuzz::pack(reinterpret_cast<const std::uint8_t*>(font.data()), font.size(),
                               body) != qxf::PackResult::ok ||
        qxf::check_record_name(path.c_str()) != qxf::NameCheck::ok)
        return "";
    return "%!qxf " + std::to_string(body.size()) + " " + path + "\n" +
           std::string(body.begin(), body.end());
}

Outcome run(int folder, const std::string& list, char end, unsigned workers, bool from_pipe)
{
    Outcome o;
    int out = memfd_create("out", MFD_CLOEXEC);
    int err = memfd_create("err", MFD_CLOEXEC);
    int in = -1;
    int ends[2];
    FUZZ_CHECK(pipe2(ends, O_CLOEXEC) == 0);
    // The whole list waits in the pipe, so no writer need run beside; a
    // list larger than a pipe may hold is read from a file.
    if (from_pipe && fcntl(ends[1], F_SETPIPE_SZ, int(list.size() + 1)) >= 0) {
        FUZZ_CHECK(write_whole(ends[1], list));
        close(ends[1]);
        in = ends[0];
    } else {
        close(ends[0]);
        close(ends[1]);
        in = memfd_create("list", MFD_CLOEXEC);
        FUZZ_CHECK(write_whole(in, list) && lseek(in, 0, SEEK_SET) == 0);
    }
    FUZZ_CHECK(out >= 0 && err >= 0 && in >= 0);
    qxf::pack::ListRun r;
    r.list = in;
    r.end = end;
    r.folder = folder;
    r.out = out;
    r.err = err;
    r.workers = workers;
    o.status = qxf::pack::run_list(r);
    o.out = contents(out);
    o.err = contents(err);
    for (int fd : {in, out, err})
        close(fd);
    return o;
}

// A fresh folder, removed with what it holds.
struct Folder {
    std::string path;
    int fd = -1;
    Folder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qxf-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()))
            path = pattern;
        fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~Folder()
    {
        if (fd >= 0) {
            for (const char* name : font_names)
                unlinkat(fd, name, 0);
            unlinkat(fd, "p", 0);
            unlinkat(fd, "s", AT_REMOVEDIR);
            close(fd);
        }
        if (!path.empty())
            rmdir(path.c_str());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const char end = data[0] % 2 ? '\0' : '\n';
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string_view> pieces;
    for (;;) {
        std::size_t at =
            pieces.size() < font_count ? rest.find(separator) : std::string_view::npos;
        pieces.push_back(rest.substr(0, at));
        if (at == std::string_view::npos)
            break;
        rest.remove_prefix(at + separator.size());
    }
    const std::string list(pieces[0]);
    const std::vector<std::string> listed = entries(list, end);
    for (const std::string& path : listed)
        if (!stays_inside(path))
            return 0;

    Folder folder;
    FUZZ_CHECK(folder.fd >= 0);
    FUZZ_CHECK(mkdirat(folder.fd, "s", 0755) == 0 && mkfifoat(folder.fd, "p", 0644) == 0);
    for (std::size_t i = 0; i < font_count; ++i) {
        std::string_view font = i + 1 < pieces.size() ? pieces[i + 1] : std::string_view();
        int fd = openat(folder.fd, font_names[i], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        FUZZ_CHECK(fd >= 0 && write_whole(fd, font));
        close(fd);
    }

    const Outcome alone = run(folder.fd, list, end, 0, false);
    const Outcome several = run(folder.fd, list, end, 3, true);
    FUZZ_CHECK(alone.status == several.status);
    FUZZ_CHECK(alone.err == several.err);
    FUZZ_CHECK(alone.out == several.out);
    FUZZ_CHECK(alone.status == 0 || alone.status == 22 || alone.status == 25);
    FUZZ_CHECK((alone.status == 0) == alone.err.empty());
    std::string joined;
    for (const std::string& path : listed)
        joined += one_font(folder.fd, path);
    FUZZ_CHECK(alone.out == joined);
    return 0;
}
