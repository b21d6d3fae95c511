// SPDX-License-Identifier: MIT
// Fault injection through the built programs: input cut at every byte, and
// an output name that cannot be replaced. Whatever happens, each run ends
// with a status from its failure table, never by a signal, and nothing that
// earlier records wrote is lost.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"
#include "pack.h"
#include "pfb_fixture.h"
#include "unpack_failures.h"

namespace {

using fixture::Bytes;
using fixture::text;

std::string unpack_message(int status)
{
    for (const auto& f : qxf::unpack::failures)
        if (f.status == status)
            return f.message;
    return "(no such status)";
}

using cli::from_stdin;

// Two small records made by the real packer from fixture fonts, and the
// files an uncut run of their stream writes.
struct TwoRecords {
    std::string first, second;
    std::string stream() const { return first + second; }
    std::map<std::string, std::string> files;
};

std::string pack_file(const std::string& dir, const std::string& name, const Bytes& font)
{
    cli::Result r = cli::pack_in(QXFPACK_PATH, dir, name, text(font));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TwoRecords make_two_records()
{
    cli::Scratch work;
    fixture::Font second = fixture::minimal_font();
    second.cleartext += "/UniqueID 4711 def\n";
    TwoRecords t;
    t.first = pack_file(work.path(), "a.pfb", fixture::pfb(fixture::minimal_font()));
    t.second = pack_file(work.path(), "b.pfb", fixture::pfb(second));

    cli::Scratch out;
    cli::Result r = cli::run(QXFUNPACK_PATH, from_stdin(t.stream(), out.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    t.files = cli::snapshot(out.path());
    EXPECT_EQ(t.files.size(), 2u);
    return t;
}

// The status for a stream that stops after `kept` bytes of a record whose
// header line is header_length bytes long; 0 means a record boundary.
int status_for_cut(std::size_t kept, std::size_t header_length, std::size_t record_length)
{
    if (kept == 0 || kept == record_length)
        return 0;
    if (kept < 6)
        return 2;  // inside the magic
    if (kept == 6)
        return 3;  // no length after the magic
    if (kept < header_length)
        return 4;  // inside the length, the separator or the name
    return 8;      // inside the body
}

std::size_t header_length(const std::string& record)
{
    return record.find('\n') + 1;
}

// Four records, so that the reader holds several at once when the cut
// comes: the files of the records before the cut are complete, nothing of
// the cut record or after it is written.
TEST(Faults, RecordStreamCutAtEveryByte)
{
    const TwoRecords t = make_two_records();
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> records = {t.first, t.second, t.first, t.second};
    const std::vector<std::string> names = {"a.pfb", "b.pfb", "a.pfb", "b.pfb"};
    std::string stream;
    for (const std::string& r : records)
        stream += r;
    // Thousands of runs, each a new process: spread over the cores.
    std::atomic<int> mismatches = 0;
    std::atomic<std::size_t> next_cut = 0;
    auto check_cuts = [&] {
    for (std::size_t cut; (cut = next_cut++) <= stream.size() && mismatches < 5;) {
        SCOPED_TRACE("stream cut after " + std::to_string(cut) + " of " +
                     std::to_string(stream.size()) + " bytes");
        // The record the cut falls in, and how much of it is kept.
        std::size_t start = 0, index = 0;
        while (index < records.size() && cut >= start + records[index].size()) {
            start += records[index].size();
            ++index;
        }
        const int status = index == records.size()
                               ? 0
                               : status_for_cut(cut - start, header_length(records[index]),
                                                records[index].size());

        cli::Scratch dir;
        cli::Result r = cli::run(QXFUNPACK_PATH, from_stdin(stream.substr(0, cut), dir.path()));
        std::map<std::string, std::string> files = cli::snapshot(dir.path());

        // Only earlier records' files, each complete, and no temporary.
        std::map<std::string, std::string> expected;
        for (std::size_t i = 0; i < index; ++i)
            expected[names[i]] = t.files.at(names[i]);
        bool ok = r.signal == 0 && r.status == status && r.out.empty() && files == expected;
        if (status != 0) {
            const std::string message = unpack_message(status);
            ok = ok && r.err.size() >= message.size() &&
                 r.err.compare(r.err.size() - message.size(), message.size(), message) == 0;
        }
        EXPECT_TRUE(ok) << "status " << r.status << " (want " << status << "), signal "
                        << r.signal << ", " << files.size() << " entries, stderr:\n"
                        << r.err;
        mismatches += !ok;
    }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
        threads.emplace_back(check_cuts);
    for (std::thread& t : threads)
        t.join();
}

TEST(Faults, FontCutAtEveryByte)
{
    const Bytes font = fixture::pfb(fixture::minimal_font());
    const std::string bad_header = "qxfpack: bad block header -- maybe not a .pfb\n";
    const std::string eof_within = "qxfpack: EOF within block\n";
    int mismatches = 0;
    for (std::size_t cut = 0; cut < font.size() && mismatches < 5; ++cut) {
        SCOPED_TRACE("font cut after " + std::to_string(cut) + " bytes");
        cli::Scratch dir;
        cli::write_file(dir / "cut.pfb", text(Bytes(font.begin(), font.begin() + cut)));
        cli::Run run;
        run.args = {"cut.pfb"};
        run.cwd = dir.path();
        cli::Result r = cli::run(QXFPACK_PATH, run);
        // Every cut loses a block header, a block's tail or the end block.
        bool ok = r.signal == 0 && r.status == 2 && r.out.empty() &&
                  (r.err == bad_header || r.err == eof_within);
        EXPECT_TRUE(ok) << "status " << r.status << ", signal " << r.signal << ", "
                        << r.out.size() << " bytes out, stderr: " << r.err;
        mismatches += !ok;
    }
}

TEST(Faults, DirectoryAtNameIsLeftAlone)
{
    const TwoRecords t = make_two_records();
    ASSERT_FALSE(HasFailure());
    auto it = t.files.begin();
    const std::string first = it->first, second = (++it)->first;

    // The second record's name is taken by a directory: its rename fails.
    cli::Scratch dir;
    ASSERT_EQ(mkdir((dir / second).c_str(), 0755), 0);
    cli::write_file(dir / second + "/kept", "inside");
    const auto before = cli::snapshot(dir.path());

    cli::Result r = cli::run(QXFUNPACK_PATH, from_stdin(t.stream(), dir.path()));
    EXPECT_EQ(r.status, 9);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.ends_with(unpack_message(9))) << r.err;

    auto expected = before;
    expected[first] = t.files.at(first);
    EXPECT_EQ(cli::snapshot(dir.path()), expected);
}

}  // namespace
