// SPDX-License-Identifier: MIT
// The list run of files_from.h on the ordered unit. The reading thread reads
// the list in chunks and, for each entry as soon as it is read, opens and
// measures the font and reads its first block header, and admits it with a
// body of its size; a worker reads the rest and packs it; the commit, in
// list order, writes its record or its failure line. A font that fails adds
// nothing and the run goes on; a record that cannot be written ends it at
// once, and the list's end, a failure to read it or an entry too long end it
// in their turn, after every font before them.
#include "files_from.h"

#include <poll.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cli.h"
#include "fontfile.h"
#include "ordered.h"
#include "pack_failures.h"
#include "process.h"
#include "record_out.h"
#include "sysio.h"

namespace qxf::pack {

namespace {

using ordered::Unit;

// One font of the list. The reading thread fills it up to hand_over; the
// worker that packs it owns it then, and the commit after that.
struct Font : ordered::Item {
    const char* path = "";        // the entry, NUL-terminated: owned, in the Font's allocation
    std::size_t path_length = 0;  // the entry's: a NUL before it is part of the entry
    int in = -1;
    std::size_t size = 0;
    fontfile::FontHead
        head;  // read by the reading thread, to refuse a bad font before it is admitted
    Failure status = Failure::none;
    std::size_t body_length = 0;
    CharstringToken token;  // of a compact record
    bool end = false;       // ends the run, with status if that is not ok: no font
};

// A Font and its path in one allocation, freed by discard.
Font* new_font(const char* entry, std::size_t length)
{
    void* room = std::malloc(sizeof(Font) + length + 1);
    if (!room)
        return nullptr;
    Font* f = new (room) Font;
    char* path = reinterpret_cast<char*>(f + 1);
    std::memcpy(path, entry, length);
    path[length] = 0;
    f->path = path;
    f->path_length = length;
    return f;
}

// What the commit token's holder keeps.
struct Run {
    const ListRun* options = nullptr;
    unsigned long failed = 0;  // fonts that failed so far
    int status = 0;            // of the failure that ended the run, if one did
    // A failing path shown with every byte escaped, at most.
    char shown[4 * max_list_entry + 1];
};

// The list run's steps: a worker reads each font and packs it; the commit
// writes its record or its failure line.
class FontSteps final : public ordered::StepsOf<Font> {
public:
    explicit FontSteps(Run& run) : run_(run) {}
    void work(ordered::Batch<Font>& fonts) override;
    ordered::Verdict commit(Font& f) override;
    void discard(Font* f) override;

private:
    Run& run_;
};

void FontSteps::work(ordered::Batch<Font>& fonts)
{
    for (unsigned i = 0; i < fonts.size(); ++i) {
        Font& f = fonts[i];
        if (f.status == Failure::none && !f.body.data)
            f.status = Failure::out_of_memory;
        if (f.status == Failure::none) {
            fontfile::Packed p = fontfile::pack_opened_font(
                f.in, f.head, f.body.data, f.size, f.body.first_use, f.path, run_.options->compact);
            f.status = failure_of(p.reason);
            f.body_length = p.body_length;
            f.token = p.token;
        } else if (f.in >= 0) {
            close(f.in);
        }
        f.in = -1;
    }
}

// "qxfpack: PATH: REASON\n", as failure_reason shapes REASON.
void report(Run& run, const Font& f)
{
    constexpr std::string_view prefix = "qxfpack: ";
    std::string_view reason = failure_reason(f.status);
    std::size_t shown_length = cli::show_name({f.path, f.path_length}, run.shown);
    char colon[] = ": ";
    char line_end = '\n';
    iovec parts[] = {
        {const_cast<char*>(prefix.data()), prefix.size()},
        {run.shown, shown_length},
        {colon, 2},
        {const_cast<char*>(reason.data()), reason.size()},
        {&line_end, 1},
    };
    sysio::write_all(run.options->err, parts, 5);
}

ordered::Verdict FontSteps::commit(Font& f)
{
    Run& run = run_;
    if (f.end) {
        if (f.status != Failure::none) {
            say(run.options->err, f.status);
            run.status = exit_for(f.status).status;
        }
        return ordered::Verdict::end;
    }
    if (f.status == Failure::none) {
        RecordParts record;
        record_parts(record, f.path, f.body.data, f.body_length, f.token);
        // Other threads may be at work, and the reading thread may wait for
        // a list that never ends.
        if (!write_record(run.options->out, record))
            fail(Failure::error_writing, "", Ending::at_once, run.options->err);
    } else {
        report(run, f);
        ++run.failed;
    }
    return ordered::Verdict::go_on;
}

void FontSteps::discard(Font* f)
{
    f->~Font();
    std::free(f);
}

// The list, read a chunk at a time. Only the reading thread uses it.
struct ListReader {
    int fd = -1;
    char end = '\n';
    bool may_wait = false;  // not a regular file: a read may wait for a writer
    bool ended = false;     // a read met the end: a terminal is not read again
    std::size_t at = 0;     // the next byte of the chunk
    std::size_t length = 0;
    char chunk[65536];
    // The entry being read, which may reach across chunks.
    char entry[max_list_entry];
    std::size_t entry_length = 0;
};

enum class Entry { path, list_end, too_long, read_error };

// Reads the next entry into r.entry, skipping empty ones. Before a read
// that would wait, the fonts read so far are packed and written meanwhile.
Entry next_entry(ListReader& r, Unit& unit)
{
    r.entry_length = 0;
    for (;;) {
        if (r.at == r.length) {
            if (r.ended)
                return Entry::list_end;
            pollfd p = {r.fd, POLLIN, 0};
            if (r.may_wait && poll(&p, 1, 0) == 0)
                ordered::dispatch(unit);
            ssize_t n = sysio::read_some(r.fd, r.chunk, sizeof r.chunk);
            if (n < 0)
                return Entry::read_error;
            if (n == 0) {
                r.ended = true;
                return r.entry_length > 0 ? Entry::path : Entry::list_end;
            }
            r.at = 0;
            r.length = std::size_t(n);
        }
        if (r.entry_length == 0)
            while (r.at < r.length && r.chunk[r.at] == r.end)
                ++r.at;  // empty entries
        const char* from = r.chunk + r.at;
        std::size_t left = r.length - r.at;
        const char* stop = static_cast<const char*>(std::memchr(from, r.end, left));
        std::size_t take = stop ? std::size_t(stop - from) : left;
        if (take > max_list_entry - r.entry_length)
            return Entry::too_long;
        std::memcpy(r.entry + r.entry_length, from, take);
        r.entry_length += take;
        r.at += take;
        if (stop) {
            ++r.at;
            return Entry::path;
        }
    }
}

}  // namespace

int run_list(const ListRun& options)
{
    Run run;
    run.options = &options;
    ordered::Limits limits = process::run_limits(options.workers);
    // A font is work enough: small batches keep every worker fed, so that
    // the one output, the limit from a few cores on, never waits (measured:
    // 2 beats 1 and 8; a ring wider than 8 MiB gains nothing).
    limits.batch = 2;
    // Each font admitted holds its descriptor until a worker has read it.
    unsigned descriptors = process::spare_descriptors(256);
    limits.in_flight = descriptors > 0 ? descriptors : 1;
    FontSteps steps(run);
    Unit unit;
    ordered::start(unit, steps, limits);

    ListReader reader;
    reader.fd = options.list;
    reader.end = options.end;
    struct stat st;
    reader.may_wait = fstat(options.list, &st) != 0 || !S_ISREG(st.st_mode);
    Font ending;  // the list's end, or what ended the run before it
    ending.end = true;
    unsigned long listed = 0;
    for (;;) {
        Entry e = next_entry(reader, unit);
        if (e != Entry::path) {
            ending.status = e == Entry::too_long     ? Failure::list_entry_too_long
                            : e == Entry::read_error ? Failure::error_reading
                                                     : Failure::none;
            break;
        }
        ++listed;
        Font* f = new_font(reader.entry, reader.entry_length);
        if (!f) {
            ending.status = Failure::out_of_memory;
            break;
        }
        // A path holding a NUL names no file that can be opened.
        if (std::strlen(f->path) != f->path_length)
            f->status = Failure::cannot_open;
        else
            f->status = failure_of(fontfile::open_font_in(options.folder, f->path, f->in, f->size));
        if (f->status == Failure::none)
            f->status = failure_of(fontfile::read_font_head(f->in, f->size, f->head));
        if (f->status != Failure::none && f->in >= 0) {
            close(f->in);
            f->in = -1;
        }
        ordered::admit(unit, *f, f->status == Failure::none ? (f->size ? f->size : 1) : 0);
        ordered::hand_over(unit, *f);
    }
    ordered::admit(unit, ending, 0);
    ordered::finish(unit, ending);
    ordered::release(unit);
    if (run.status != 0)
        return run.status;
    if (run.failed > 0) {
        char counts[48];
        std::snprintf(counts, sizeof counts, "%lu of %lu", run.failed, listed);
        say(options.err, Failure::fonts_not_packed, counts);
        return exit_for(Failure::fonts_not_packed).status;
    }
    return 0;
}

void pack_files_from(const char* list_path, char end, bool compact)
{
    ListRun run;
    run.end = end;
    run.compact = compact;
    if (std::strcmp(list_path, "-") != 0) {
        run.list = open(list_path, O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (run.list < 0 || (fstat(run.list, &st) == 0 && S_ISDIR(st.st_mode)))
            fail(Failure::cannot_open, list_path);
    }
    run.workers = process::workers_allowed();
    std::exit(run_list(run));
}

}  // namespace qxf::pack
