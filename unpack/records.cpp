// SPDX-License-Identifier: MIT
// The record steps of records.h.
#include "records.h"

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
    if ((s.quiet || s.mode == Mode::compare || s.keep_going) && r.has_line &&
        names_its_record(r.status)) {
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

// Each record whose eexec chain ends, while the others' go on: its font,
// just encrypted and still in the cache, is written ahead and the record
// handed back, so that its commit need not wait for the batch's longest
// chain. A body read where it lies goes with it; one whose font could not
// be written ahead stays with the batch, to be kept or let go. A compact
// record's run that reports a hit is not its font yet: it is rebuilt again
// after the runs.
class RecordEnds final : public qxf::RunEnds {
public:
    RecordEnds(ordered::Batch<Record>& records, const qxf::CipherRun* runs, const unsigned* owner,
               AheadBatch& ahead, bool in_place)
        : records_(records), runs_(runs), owner_(owner), ahead_(ahead), in_place_(in_place)
    {
    }

    void ended(qxf::CipherRun& run) override
    {
        if (run.hit)
            return;
        unsigned i = owner_[&run - runs_];
        Record& r = records_[i];
        ahead_.write(r);
        if (in_place_) {
            if (r.ahead.fd < 0)
                return;
            InPlaceBodies::let_go(r);
        }
        records_.done(i);
    }

private:
    ordered::Batch<Record>& records_;
    const qxf::CipherRun* runs_;
    const unsigned* owner_;
    AheadBatch& ahead_;
    bool in_place_;
};

// The font a commit writes afresh: the record's own, or read and rebuilt
// again when its body was let go.
class RecordFont final : public FontSource {
public:
    RecordFont(InPlaceBodies& bodies, Record& r) : bodies_(bodies), r_(r) {}
    const qxf::RebuiltPfb* font(Failure& status) override { return bodies_.font_again(r_, status); }

private:
    InPlaceBodies& bodies_;
    Record& r_;
};

}  // namespace

// Reads the pending bodies and rebuilds them, or only checks them. Several
// records are rebuilt in two steps so that their eexec chains run side by
// side, each record written ahead and handed back as its own chain ends;
// one plain record alone in the single pass that suits it. The fonts of as
// many as the descriptors allow are written into unnamed files before their
// turn, on one thread as on several: the commit then only names the file.
// Bodies read where they lie are read a slice at a time into the thread's
// own memory, and rebuilt slice by slice.
void RecordSteps::work(ordered::Batch<Record>& records)
{
    AheadBatch ahead(s_.ahead, s_.cwd, records.size());
    if (s_.in_place)
        s_.bodies.work(records,
                       [&](unsigned from, unsigned to) { rebuild(records, from, to, ahead); });
    else
        rebuild(records, 0, records.size(), ahead);
}

void RecordSteps::rebuild(ordered::Batch<Record>& records, unsigned from, unsigned to,
                          AheadBatch& ahead)
{
    unsigned rebuilt = 0;  // records with a body to rebuild
    const bool checking = s_.mode == Mode::list || s_.mode == Mode::compare;
    // A checked compact record is first made the plain record it stands
    // for, the charstrings of all of them side by side; a rebuilt one goes
    // into the lanes as it is, its charstrings marked.
    qxf::CompactBody compact[ordered::batch_size];
    unsigned owner[ordered::batch_size];
    unsigned c = 0;
    for (unsigned i = from; i < to; ++i) {
        Record& r = records[i];
        if (r.body_pending)
            read_pending_body(r);
        if (r.status != Failure::none || !r.body.data)
            continue;
        ++rebuilt;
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
    for (unsigned i = from; i < to; ++i) {
        Record& r = records[i];
        if (r.status != Failure::none || !r.body.data)
            continue;
        if (checking) {
            // The check writes only after the body: it stays as read.
            r.status = failure_of(qxf::check_pfb(r.body.data, r.length));
            if (s_.mode == Mode::compare && r.status == Failure::none)
                r.not_packed = compare_with_file(r.path, r.body.data, r.length, r.differs);
        } else if (r.token.length != 0) {
            r.status = failure_of(
                qxf::rebuild_begin_compact(r.body.data, r.length, r.token.view(), r.pfb, runs[k]));
            if (r.status == Failure::none)
                owner[k++] = i;
        } else if (rebuilt == 1) {
            r.status = failure_of(qxf::rebuild_pfb(r.body.data, r.length, r.pfb));
        } else if ((r.status = failure_of(qxf::rebuild_begin(r.body.data, r.length, r.pfb,
                                                             runs[k]))) == Failure::none) {
            owner[k++] = i;
        }
    }
    if (k > 0) {
        RecordEnds ends(records, runs, owner, ahead, s_.in_place);
        qxf::type1_encrypt_runs(runs, k, ends);
        for (unsigned j = 0; j < k; ++j)
            if (runs[j].hit) {
                Record& r = records[owner[j]];
                r.status = failure_of(qxf::rebuild_compact_end(r.body.data, r.length, runs[j]));
            }
    }
    for (unsigned i = from; i < to; ++i)
        if (!records.is_done(i))
            ahead.write(records[i]);
}

// The informational line, or the listed path.
void RecordSteps::show_line(Record& r)
{
    char shown[cli::shown_name_capacity];
    cli::show_name(r.path, shown);
    if (s_.mode == Mode::list) {
        std::size_t n = std::strlen(shown);
        shown[n] = '\n';  // the NUL's place; the capacity leaves room
        if (!sysio::write_bytes(STDOUT_FILENO, shown, n + 1))
            fail(Failure::error_writing_stdout);
    } else if (!s_.quiet && s_.mode != Mode::compare) {
        std::fprintf(stderr, "extracting filename=(%s) from_len=%lu\n", shown, r.length);
    }
}

// The record's file, or its failure.
ordered::Verdict RecordSteps::commit(Record& r)
{
    if (r.end)
        return ordered::Verdict::end;
    ++s_.taken;
    if (r.status == Failure::none && s_.mode == Mode::list) {
        r.status = book_path(s_.paths, r.path);
    } else if (r.status == Failure::none && s_.mode == Mode::compare) {
        ++s_.compared;
        if (r.differs || r.not_packed != fontfile::Reason::none) {
            report_difference(r.path, r.not_packed);
            ++s_.differing;
        }
    } else if (r.status == Failure::none && s_.mode == Mode::to_stdout) {
        if (!write_font(STDOUT_FILENO, r.pfb))
            r.status = Failure::error_writing_stdout;
    } else if (r.status == Failure::none) {
        RecordFont font(s_.bodies, r);
        r.status = write_in_turn(s_.ahead, r, font, s_.cwd, s_.exit_lock, s_.link_by_descriptor);
        s_.bodies.committed(r);
    }
    if (r.status == Failure::none)
        return ordered::Verdict::go_on;
    if (!s_.keep_going || !fails_alone(r.status))
        fail_record(s_, r);
    // Nothing was written for it, and the run goes on; a comparison counts
    // it among the fonts that differ.
    say_record_failed(r);
    ++s_.failed;
    if (s_.mode == Mode::compare) {
        ++s_.compared;
        ++s_.differing;
    }
    return ordered::Verdict::go_on;
}

}  // namespace qxf::unpack
