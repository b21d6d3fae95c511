// The list run of files_from.h on the ordered unit. The reading thread
// opens and measures each font in list order and admits it with a body of
// its size; a worker reads it and packs it; the commit, in list order,
// writes its record or its failure line. A font that fails adds nothing
// and the run goes on; only a record that cannot be written ends it.
#include "files_from.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cli.h"
#include "font_io.h"
#include "ordered.h"
#include "pack.h"
#include "process.h"
#include "sysio.h"

namespace qxf {

namespace {

using ordered::Unit;

// One font of the list. The reading thread fills it up to hand_over; the
// worker that packs it owns it then, and the commit after that.
struct Font : ordered::Item {
    const char* path = "";  // a line of the list, its LF replaced by NUL
    std::size_t path_length = 0;  // up to that LF: a NUL before it is part of the line
    int in = -1;
    std::size_t size = 0;
    PackStatus status = PackStatus::ok;
    std::size_t body_length = 0;
    bool end = false;    // ends the run: no font
    bool fatal = false;  // ends the run with status: no font
};

// Fonts that failed so far: only the commit token's holder counts them.
struct Tally {
    unsigned long failed = 0;
};

// Ends the run at once: other threads may be at work.
[[noreturn]] void fail_now(PackStatus status, const char* operand = "")
{
    const Failure& f = pack_failure(status);
    std::fprintf(stderr, f.message, operand);
    _exit(f.status);
}

// The list run's steps: a worker reads each font and packs it; the commit
// writes its record or its failure line.
class FontSteps final : public ordered::StepsOf<Font> {
public:
    void work(ordered::Batch<Font> fonts, bool) override;
    ordered::Verdict commit(Font& f) override;
    Tally tally;
};

void FontSteps::work(ordered::Batch<Font> fonts, bool)
{
    for (unsigned i = 0; i < fonts.size(); ++i) {
        Font& f = fonts[i];
        if (f.status == PackStatus::ok && !f.body.data)
            f.status = PackStatus::out_of_memory;
        if (f.status == PackStatus::ok) {
            if (f.body.first_use)
                sysio::populate_pages(f.body.data, f.size);
            f.status = read_font(f.in, f.body.data, f.size);
        }
        if (f.in >= 0)
            close(f.in);
        f.in = -1;
        if (f.status == PackStatus::ok)
            f.status = pack_font(f.body.data, f.size, f.body_length);
        if (f.status == PackStatus::ok)
            f.status = check_record_name(f.path);
    }
}

// "qxfpack: PATH: REASON\n": REASON is the font's own message without the
// program's name, its operand and its LF.
void report(const Font& f)
{
    const char* message = pack_failure(f.status).message;
    constexpr std::string_view prefix = "qxfpack: ";
    if (std::strncmp(message, prefix.data(), prefix.size()) == 0)
        message += prefix.size();
    std::size_t reason = std::strcspn(message, "\n");
    if (const char* operand = std::strstr(message, ": %s"))
        reason = std::size_t(operand - message);
    // A path of the list may be longer than any record's name.
    char room[4 * 256 + 1];
    char* shown = f.path_length < 256 ? room : static_cast<char*>(std::malloc(4 * f.path_length + 1));
    std::size_t shown_length = 0;
    if (shown)
        shown_length = cli::show_name({f.path, f.path_length}, shown);
    char colon[] = ": ";
    char line_end = '\n';
    iovec parts[] = {
        {const_cast<char*>(prefix.data()), prefix.size()},
        {shown ? shown : const_cast<char*>(f.path), shown ? shown_length : f.path_length},
        {colon, 2},
        {const_cast<char*>(message), reason},
        {&line_end, 1},
    };
    sysio::write_all(STDERR_FILENO, parts, 5);
    if (shown != room)
        std::free(shown);
}

ordered::Verdict FontSteps::commit(Font& f)
{
    if (f.end)
        return ordered::Verdict::end;
    if (f.status == PackStatus::ok && !f.fatal) {
        RecordParts record;
        record_parts(record, f.path, f.body.data, f.body_length);
        if (!sysio::write_all(STDOUT_FILENO, record.parts, 4))
            fail_now(PackStatus::error_writing);
    } else if (f.fatal) {
        fail_now(f.status);
    } else {
        report(f);
        ++tally.failed;
    }
    return ordered::Verdict::go_on;
}

// The whole list, read before any font; a NUL after its last byte.
char* read_list(const char* list_path, std::size_t& length)
{
    int in = STDIN_FILENO;
    if (std::strcmp(list_path, "-") != 0) {
        in = open(list_path, O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (in < 0 || (fstat(in, &st) == 0 && S_ISDIR(st.st_mode)))
            fail_now(PackStatus::cannot_open, list_path);
    }
    std::size_t room = 4096;
    length = 0;
    auto* list = static_cast<char*>(std::malloc(room));
    for (;;) {
        if (list && length + 1 == room) {
            room *= 2;
            auto* more = static_cast<char*>(std::realloc(list, room));
            if (!more)
                std::free(list);
            list = more;
        }
        if (!list)
            fail_now(PackStatus::out_of_memory);
        ssize_t n = sysio::read_some(in, list + length, room - 1 - length);
        if (n < 0)
            fail_now(PackStatus::error_reading);
        if (n == 0)
            break;
        length += std::size_t(n);
    }
    if (in != STDIN_FILENO)
        close(in);
    list[length] = 0;
    return list;
}

}  // namespace

void pack_files_from(const char* list_path)
{
    std::size_t length = 0;
    char* list = read_list(list_path, length);

    FontSteps steps;
    ordered::Limits limits = process::run_limits();
    // A font is work enough: small batches keep every worker fed, so that
    // the one output, the limit from a few cores on, never waits (measured:
    // 2 beats 1 and 8; a ring wider than 8 MiB gains nothing).
    limits.batch = 2;
    // Each font admitted holds its descriptor until a worker has read it.
    unsigned descriptors = process::spare_descriptors(256);
    limits.in_flight = descriptors > 0 ? descriptors : 1;
    Unit unit;
    ordered::start(unit, steps, limits);

    Font no_memory;  // ends the run when a font's place cannot be had
    no_memory.status = PackStatus::out_of_memory;
    no_memory.fatal = true;
    unsigned long listed = 0;
    for (char* line = list; line < list + length;) {
        char* lf = static_cast<char*>(std::memchr(line, '\n', std::size_t(list + length - line)));
        char* line_end = lf ? lf : list + length;
        *line_end = 0;
        char* path = line;
        line = line_end + 1;
        if (path == line_end)
            continue;  // an empty line
        ++listed;
        Font* f = &ordered::next_item(unit, no_memory);
        f->path = path;
        f->path_length = std::size_t(line_end - path);
        // A path holding a NUL names no file that can be opened.
        if (std::strlen(path) != f->path_length)
            f->status = PackStatus::cannot_open;
        else
            f->status = open_font(path, f->in, f->size);
        if (f->status != PackStatus::ok && f->in >= 0) {
            close(f->in);
            f->in = -1;
        }
        ordered::admit(unit, *f, f->status == PackStatus::ok ? (f->size ? f->size : 1) : 0);
        ordered::hand_over(unit, *f);
    }
    Font end;
    end.end = true;
    ordered::admit(unit, end, 0);
    ordered::finish(unit, end);
    std::free(list);
    if (steps.tally.failed > 0) {
        char counts[48];
        std::snprintf(counts, sizeof counts, "%lu of %lu", steps.tally.failed, listed);
        const Failure& f = pack_failure(PackStatus::fonts_not_packed);
        std::fprintf(stderr, f.message, counts);
        std::exit(f.status);
    }
    std::exit(0);
}

}  // namespace qxf
