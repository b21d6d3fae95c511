// SPDX-License-Identifier: MIT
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

namespace qxf::unpack {

namespace {

// A failure ends the run where reading in order would have left the input.
[[noreturn]] void fail_record(const Record& r)
{
    if (r.resume >= 0)
        lseek(STDIN_FILENO, r.resume, SEEK_SET);
    fail(r.status);
}

}  // namespace

// The ending signals are taken on a thread of their own from the first
// worker on: a run of one thread blocks them itself while a file stands
// under a temporary name.
bool RecordSteps::before_threads()
{
    if (!process::start_signal_watch(watch_))
        return false;
    s_.exit_lock = process::exit_lock(watch_);
    return true;
}

// Reads the pending bodies and rebuilds them, or only checks them. Several
// records are rebuilt in two steps so that their eexec chains run side by
// side; one alone in the single pass that suits it. Then, beside the
// reading thread, the fonts of as many as the descriptors allow are written
// into unnamed files before their turn.
void RecordSteps::work(ordered::Batch<Record> records, bool beside)
{
    unsigned n = records.size();
    unsigned reserved = beside && s_.ahead.budget > 0 ? reserve_ahead(s_.ahead, n) : 0;
    unsigned due = 0;
    for (unsigned i = 0; i < n; ++i) {
        Record& r = records[i];
        if (r.body_pending)
            read_pending_body(r);
        due += r.status == Failure::none && r.body.data;
    }
    qxf::CipherRun runs[ordered::batch_size];
    unsigned k = 0;
    for (unsigned i = 0; i < n; ++i) {
        Record& r = records[i];
        if (r.status != Failure::none || !r.body.data)
            continue;
        if (s_.listing || s_.comparing) {
            // The check writes only after the body: it stays as read.
            r.status = failure_of(qxf::check_pfb(r.body.data, r.length));
            if (s_.comparing && r.status == Failure::none)
                r.packed = compare_with_file(r.path, r.body.data, r.length, r.differs);
        } else if (due == 1) {
            r.status = failure_of(qxf::rebuild_pfb(r.body.data, r.length, r.pfb));
        } else if ((r.status = failure_of(qxf::rebuild_begin(r.body.data, r.length, r.pfb,
                                                             runs[k]))) == Failure::none) {
            ++k;
        }
    }
    qxf::type1_encrypt_runs(runs, k);
    if (reserved == 0)
        return;
    unsigned used = 0;
    for (unsigned i = 0; i < n && used < reserved; ++i) {
        Record& r = records[i];
        if (r.status != Failure::none || !r.body.data)
            continue;
        r.ahead = write_ahead(s_.cwd, r.path, r.pfb);
        used += r.ahead >= 0;
    }
    settle_ahead(s_.ahead, records, reserved);
}

// The informational line, or the listed path.
void RecordSteps::show_line(Record& r)
{
    char shown[cli::shown_name_capacity];
    cli::show_name(r.path, shown);
    if (s_.listing) {
        std::size_t n = std::strlen(shown);
        shown[n] = '\n';  // the NUL's place; the capacity leaves room
        if (!sysio::write_bytes(STDOUT_FILENO, shown, n + 1))
            fail(Failure::error_writing_stdout);
    } else if (!s_.quiet && !s_.comparing) {
        std::fprintf(stderr, "extracting filename=(%s) from_len=%lu\n", shown, r.length);
    }
}

// When later records' fonts are written ahead, a record whose file cannot
// be written in its turn (a full disk, most often) may only have failed for
// the room they hold: they are released, and the record is written once
// more, alone, and fails only if that fails too, as it would in a run that
// wrote nothing ahead.
void RecordSteps::write_file(Record& r)
{
    int ahead = take_ahead(s_.ahead, r);
    bool stranded = false;
    r.status = replace_file(s_.cwd, r.path, r.serial, r.pfb, s_.exit_lock, ahead,
                            s_.link_by_descriptor, stranded);
    // Tried once more alone, as a run that wrote nothing ahead would have
    // tried it, unless the try left a file behind: a second try would
    // leave another.
    if (r.status != Failure::none && !stranded && release_ahead(s_.ahead, r))
        r.status = replace_file(s_.cwd, r.path, r.serial, r.pfb, s_.exit_lock, -1,
                                s_.link_by_descriptor, stranded);
    done_with_ahead(s_.ahead, ahead >= 0);
}

// The record's file, or its failure.
ordered::Verdict RecordSteps::commit(Record& r)
{
    if (r.end)
        return ordered::Verdict::end;
    if (r.status == Failure::none && s_.listing) {
        r.status = book_path(s_.paths, r.path);
    } else if (r.status == Failure::none && s_.comparing) {
        ++s_.compared;
        if (r.differs || r.packed != pack::Failure::none) {
            report_difference(r.path, r.packed);
            ++s_.differing;
        }
    } else if (r.status == Failure::none && s_.to_stdout) {
        std::span<const qxf::byte> parts[qxf::rebuilt_parts];
        qxf::rebuilt_pfb_parts(r.pfb, parts);
        iovec v[qxf::rebuilt_parts];
        for (std::size_t i = 0; i < qxf::rebuilt_parts; ++i)
            v[i] = {const_cast<qxf::byte*>(parts[i].data()), parts[i].size()};
        if (!sysio::write_all(STDOUT_FILENO, v, int(qxf::rebuilt_parts)))
            r.status = Failure::error_writing_stdout;
    } else if (r.status == Failure::none) {
        write_file(r);
    }
    if (r.status != Failure::none)
        fail_record(r);
    return ordered::Verdict::go_on;
}

}  // namespace qxf::unpack
