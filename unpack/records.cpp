// The record steps of records.h.
#include "records.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "compare.h"
#include "input.h"
#include "replace.h"
#include "sysio.h"

namespace driver {

[[noreturn]] void fail(qxf::UnpackStatus status, const char* operand)
{
    const qxf::Failure& f = qxf::unpack_failure(status);
    std::fprintf(stderr, f.message, operand);
    // Other threads may be inside stdio or waiting for work: end at once,
    // without the exit handlers. Standard error is unbuffered, and nothing
    // else is written through stdio.
    _exit(f.status);
}

namespace {

using qxf::ordered::Item;
using qxf::ordered::Unit;

Record& record(Item& item)
{
    return static_cast<Record&>(item);
}

// Reads the pending bodies and rebuilds them, or only checks them. Several
// records are rebuilt in two steps so that their eexec chains run side by
// side; one alone in the single pass that suits it. Then the fonts of up to
// ahead_room of them are written into unnamed files before their turn.
unsigned rebuild_records(void* context, Item* const* items, unsigned n, unsigned ahead_room)
{
    const Session& s = *static_cast<const Session*>(context);
    unsigned due = 0;
    for (unsigned i = 0; i < n; ++i) {
        Record& r = record(*items[i]);
        if (r.body_pending)
            read_pending_body(r);
        due += r.status == qxf::UnpackStatus::ok && r.body.data;
    }
    qxf::CipherRun runs[qxf::ordered::batch_size];
    unsigned k = 0;
    for (unsigned i = 0; i < n; ++i) {
        Record& r = record(*items[i]);
        if (r.status != qxf::UnpackStatus::ok || !r.body.data)
            continue;
        if (s.listing || s.comparing) {
            // The check writes only after the body: it stays as read.
            r.status = qxf::check_pfb(r.body.data, r.length);
            if (s.comparing && r.status == qxf::UnpackStatus::ok)
                r.packed = compare_with_file(r.path, r.body.data, r.length, r.differs);
        } else if (due == 1)
            r.status = qxf::rebuild_pfb(r.body.data, r.length, r.pfb);
        else if ((r.status = qxf::rebuild_begin(r.body.data, r.length, r.pfb, runs[k])) ==
                 qxf::UnpackStatus::ok)
            ++k;
    }
    qxf::type1_encrypt_runs(runs, k);

    unsigned used = 0;
    for (unsigned i = 0; i < n && used < ahead_room; ++i) {
        Record& r = record(*items[i]);
        if (r.status != qxf::UnpackStatus::ok || !r.body.data)
            continue;
        r.ahead = write_ahead(s.cwd, r.path, r.pfb);
        used += r.ahead >= 0;
    }
    return used;
}

// The informational line, or the listed path.
void show_line(void* context, Item& item)
{
    const Session& s = *static_cast<const Session*>(context);
    Record& r = record(item);
    char shown[qxf::shown_name_capacity];
    qxf::show_name(r.path, shown);
    if (s.listing) {
        std::size_t n = std::strlen(shown);
        shown[n] = '\n';  // the NUL's place; the capacity leaves room
        if (!qxf::write_bytes(STDOUT_FILENO, shown, n + 1))
            fail(qxf::UnpackStatus::error_writing_stdout);
    } else if (!s.quiet && !s.comparing) {
        std::fprintf(stderr, "extracting filename=(%s) from_len=%lu\n", shown, r.length);
    }
}

// A failure ends the run where reading in order would have left the input.
[[noreturn]] void fail_record(const Record& r)
{
    if (r.resume >= 0)
        lseek(STDIN_FILENO, r.resume, SEEK_SET);
    fail(r.status);
}

// The record's file, or its failure. When later records' fonts are written
// ahead, a record whose file cannot be written in its turn (a full disk,
// most often) may only have failed for the room they hold: they are
// released, and the record is written once more, alone, and fails only if
// that fails too, as it would in a run that wrote nothing ahead.
bool commit(void* context, Unit& unit, Item& item)
{
    Session& s = *static_cast<Session*>(context);
    Record& r = record(item);
    if (r.end)
        return false;
    if (r.status == qxf::UnpackStatus::ok && s.listing) {
        r.status = qxf::book_path(s.paths, r.path);
    } else if (r.status == qxf::UnpackStatus::ok && s.comparing) {
        ++s.compared;
        if (r.differs || r.packed != qxf::PackStatus::ok) {
            report_difference(r.path, r.packed);
            ++s.differing;
        }
    } else if (r.status == qxf::UnpackStatus::ok && s.to_stdout) {
        std::span<const qxf::byte> parts[qxf::rebuilt_parts];
        qxf::rebuilt_pfb_parts(r.pfb, parts);
        iovec v[qxf::rebuilt_parts];
        for (std::size_t i = 0; i < qxf::rebuilt_parts; ++i)
            v[i] = {const_cast<qxf::byte*>(parts[i].data()), parts[i].size()};
        if (!qxf::write_all(STDOUT_FILENO, v, int(qxf::rebuilt_parts)))
            r.status = qxf::UnpackStatus::error_writing_stdout;
    } else if (r.status == qxf::UnpackStatus::ok) {
        pthread_mutex_t* lock = qxf::ordered::exit_lock(unit);
        bool stranded = false;
        r.status = replace_file(s.cwd, r.path, r.serial, r.pfb, lock, r.ahead,
                                s.link_by_descriptor, stranded);
        r.ahead = -1;
        // Tried once more alone, as a run that wrote nothing ahead would
        // have tried it, unless the try left a file behind: a second try
        // would leave another.
        if (r.status != qxf::UnpackStatus::ok && !stranded && qxf::ordered::release_ahead(unit))
            r.status = replace_file(s.cwd, r.path, r.serial, r.pfb, lock, -1,
                                    s.link_by_descriptor, stranded);
    }
    if (r.status != qxf::UnpackStatus::ok)
        fail_record(r);
    return true;
}

void discard(void*, Item* item)
{
    delete &record(*item);
}

}  // namespace

qxf::ordered::Steps record_steps(Session& session)
{
    return {&session, rebuild_records, show_line, commit, discard};
}

}  // namespace driver
