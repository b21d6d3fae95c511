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

// "qxfunpack: PATH: REASON", for a record whose path no line shows.
void say_record_failed(const Record& r)
{
    char shown[cli::shown_name_capacity];
    cli::show_name(r.path, shown);
    std::string_view reason = failure_reason(r.status);
    std::fprintf(stderr, exit_for(Failure::record_failed).message, shown, int(reason.size()),
                 reason.data());
}

// A failure ends the run where reading in order would have left the input.
[[noreturn]] void fail_record(const Session& s, const Record& r)
{
    if (r.resume >= 0)
        lseek(STDIN_FILENO, r.resume, SEEK_SET);
    if ((s.quiet || s.comparing || s.keep_going) && r.has_line && names_its_record(r.status)) {
        say_record_failed(r);
        _exit(exit_for(r.status).status);
    }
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

namespace {

// The descriptors a batch reserved for files ahead, and how many it used.
struct Ahead {
    Session& s;
    unsigned reserved;
    unsigned used = 0;
};

// A record's font, done: written ahead while the reservation lasts, into an
// unnamed file that the record holds until its commit.
void write_record_ahead(Ahead& a, Record& r)
{
    if (a.used == a.reserved || r.status != Failure::none || !r.body.data)
        return;
    r.ahead = write_ahead(a.s.cwd, r.path, r.pfb);
    if (r.ahead >= 0) {
        ++a.used;
        hold_ahead(a.s.ahead, r);
    }
}

// Each record whose eexec chain ends, while the others' go on: its font,
// just encrypted and still in the cache, is written ahead and the record
// handed back, so that its commit need not wait for the batch's longest
// chain. A compact record's run that reports a hit is not its font yet:
// it is rebuilt again after the runs.
class RecordEnds final : public qxf::RunEnds {
public:
    RecordEnds(ordered::Batch<Record> records, const qxf::CipherRun* runs, const unsigned* owner,
               Ahead& ahead)
        : records_(records), runs_(runs), owner_(owner), ahead_(ahead)
    {
    }

    void ended(qxf::CipherRun& run) override
    {
        if (run.hit)
            return;
        unsigned i = owner_[&run - runs_];
        write_record_ahead(ahead_, records_[i]);
        records_.done(i);
    }

private:
    ordered::Batch<Record> records_;
    const qxf::CipherRun* runs_;
    const unsigned* owner_;
    Ahead& ahead_;
};

}  // namespace

// Reads the pending bodies and rebuilds them, or only checks them. Several
// records are rebuilt in two steps so that their eexec chains run side by
// side, each record written ahead and handed back as its own chain ends;
// one plain record alone in the single pass that suits it. The fonts of as
// many as the descriptors allow are written into unnamed files before their
// turn, on one thread as on several: the commit then only names the file.
void RecordSteps::work(ordered::Batch<Record> records, bool)
{
    unsigned n = records.size();
    Ahead ahead{s_, s_.ahead.budget > 0 ? reserve_ahead(s_.ahead, n) : 0};
    unsigned due = 0;
    const bool checking = s_.listing || s_.comparing;
    // A checked compact record is first made the plain record it stands
    // for, the charstrings of all of them side by side; a rebuilt one goes
    // into the lanes as it is, its charstrings marked.
    qxf::CompactBody compact[ordered::batch_size];
    unsigned owner[ordered::batch_size];
    unsigned c = 0;
    for (unsigned i = 0; i < n; ++i) {
        Record& r = records[i];
        if (r.body_pending)
            read_pending_body(r);
        if (r.status != Failure::none || !r.body.data)
            continue;
        ++due;
        if (checking && r.token.length != 0) {
            compact[c] = {r.body.data, r.length, r.token.view()};
            owner[c++] = i;
        }
    }
    if (c > 0) {
        qxf::expand_compact_bodies(compact, c);
        for (unsigned j = 0; j < c; ++j)
            records[owner[j]].status = failure_of(compact[j].status);
    }
    qxf::CipherRun runs[ordered::batch_size];
    unsigned k = 0;
    for (unsigned i = 0; i < n; ++i) {
        Record& r = records[i];
        if (r.status != Failure::none || !r.body.data)
            continue;
        if (checking) {
            // The check writes only after the body: it stays as read.
            r.status = failure_of(qxf::check_pfb(r.body.data, r.length));
            if (s_.comparing && r.status == Failure::none)
                r.packed = compare_with_file(r.path, r.body.data, r.length, r.differs);
        } else if (r.token.length != 0) {
            r.status = failure_of(
                qxf::rebuild_begin_compact(r.body.data, r.length, r.token.view(), r.pfb, runs[k]));
            if (r.status == Failure::none)
                owner[k++] = i;
        } else if (due == 1) {
            r.status = failure_of(qxf::rebuild_pfb(r.body.data, r.length, r.pfb));
        } else if ((r.status = failure_of(qxf::rebuild_begin(r.body.data, r.length, r.pfb,
                                                             runs[k]))) == Failure::none) {
            owner[k++] = i;
        }
    }
    if (k > 0) {
        RecordEnds ends(records, runs, owner, ahead);
        qxf::type1_encrypt_runs(runs, k, ends);
        for (unsigned j = 0; j < k; ++j)
            if (runs[j].hit) {
                Record& r = records[owner[j]];
                r.status = failure_of(qxf::rebuild_compact_end(r.body.data, r.length, runs[j]));
            }
    }
    if (ahead.reserved == 0)
        return;
    for (unsigned i = 0; i < n; ++i)
        if (!records.is_done(i))
            write_record_ahead(ahead, records[i]);
    settle_ahead(s_.ahead, ahead.reserved, ahead.used);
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
    ++s_.taken;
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
    if (r.status == Failure::none)
        return ordered::Verdict::go_on;
    if (!s_.keep_going || !fails_alone(r.status))
        fail_record(s_, r);
    // Nothing was written for it, and the run goes on; a comparison counts
    // it among the fonts that differ.
    say_record_failed(r);
    ++s_.failed;
    if (s_.comparing) {
        ++s_.compared;
        ++s_.differing;
    }
    return ordered::Verdict::go_on;
}

}  // namespace qxf::unpack
