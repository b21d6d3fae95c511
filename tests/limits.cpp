// SPDX-License-Identifier: MIT
// Runs under hostile conditions end on several cores exactly as on one: a
// standard descriptor closed, a folder that only grows, an address-space
// limit. Each case runs at 1, 2 and 6 cores, and every run must match the
// one-core run in status, output, messages and files.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "program_cases.h"
#include "pfb_fixture.h"

namespace {

using cli::Outcome;
using cli::record;

using Tree = std::map<std::string, std::string>;

// The sample font as the packer makes its record, and the body alone.
struct Sample {
    std::string font, packed, body;
};

const Sample& sample()
{
    static const Sample s = [] {
        Sample s;
        s.font = cli::read_file(QXF_SOURCE_DIR "/samples/sample.pfb").value_or("");
        cli::Scratch dir;
        s.packed = cli::pack_in(QXFPACK_PATH, dir.path(), "sample.pfb", s.font).out;
        s.body = s.packed.substr(s.packed.find('\n') + 1);
        return s;
    }();
    return s;
}

// Forty-eight fonts, half of them in folders that do not stand yet: enough
// that later fonts are written ahead while earlier ones are committed.
std::string long_stream()
{
    std::string s;
    for (int i = 0; i < 24; ++i)
        s += record("f" + std::to_string(i) + ".pfb", sample().body) +
             record("d/sub/g" + std::to_string(i) + ".pfb", sample().body);
    return s;
}

// With a standard descriptor closed, nothing the program opens takes its
// place: no font gets a message, no record is read from a font. Each run
// ends as the same run with that descriptor on a file that refuses it.
TEST(Limits, ClosedStandardDescriptor)
{
    const std::string stream = long_stream();
    cli::Scratch input;
    cli::write_file(input / "stream.qxf", stream);
    cli::write_file(input / "sample.pfb", sample().font);

    // What an ordinary run writes.
    cli::Scratch plain;
    cli::Run ordinary = cli::from_stdin(stream, plain.path());
    const cli::Result unpacked = cli::run(QXFUNPACK_PATH, ordinary);
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    const Tree fonts = cli::snapshot(plain.path());
    ASSERT_EQ(fonts.size(), 48u + 2u);  // and the folders d and d/sub
    ordinary.args = {"--list"};
    const std::string listing = cli::run(QXFUNPACK_PATH, ordinary).out;
    // A list of forty copies of the sample font and one font that is missing.
    const std::string one_record = sample().packed.substr(0, 6) +
                                   std::to_string(sample().body.size()) + " " +
                                   input / "sample.pfb" + "\n" + sample().body;
    std::string list, packed_list;
    for (int i = 0; i < 40; ++i) {
        list += input / "sample.pfb" + "\n";
        packed_list += one_record;
    }
    list += input / "missing.pfb" + "\n";
    cli::write_file(input / "list", list);
    const std::string list_err = "qxfpack: " + input / "missing.pfb" +
                                 ": cannot fopen()\nqxfpack: 1 of 41 fonts not packed\n";

    const struct {
        const char* label;
        const char* program;
        std::vector<std::string> args;
        bool stream_on_stdin;
        int closed;
        int status;
        bool files;        // every font whole
        std::string out;   // standard output
        std::string err;   // standard error
    } cases[] = {
        {"unpacking, stderr closed", QXFUNPACK_PATH, {}, true, 2, 0, true, "", ""},
        {"unpacking, stdout closed", QXFUNPACK_PATH, {}, true, 1, 0, true, "", unpacked.err},
        {"unpacking, stdin closed", QXFUNPACK_PATH, {}, false, 0, 7, false, "", "error reading\n"},
        {"unpacking a file, stdin closed", QXFUNPACK_PATH, {input / "stream.qxf"}, false, 0, 0,
         true, "", unpacked.err},
        {"listing, stdout closed", QXFUNPACK_PATH, {"--list"}, true, 1, 17, false, "",
         "qxfunpack: error writing standard output\n"},
        {"listing, stderr closed", QXFUNPACK_PATH, {"--list"}, true, 2, 0, false, listing, ""},
        {"listing, stdin closed", QXFUNPACK_PATH, {"--list"}, false, 0, 7, false, "",
         "error reading\n"},
        {"packing a file, stdin closed", QXFPACK_PATH, {input / "sample.pfb"}, false, 0, 0,
         false, one_record, ""},
        {"packing stdin, stdin closed", QXFPACK_PATH, {}, false, 0, 16, false, "",
         "qxfpack: fseek 1 failed -- input must be seekable\n"},
        {"packing, stdout closed", QXFPACK_PATH, {input / "sample.pfb"}, false, 1, 14, false,
         "", "error writing\n"},
        {"packing, stderr closed", QXFPACK_PATH, {input / "sample.pfb"}, false, 2, 0, false,
         one_record, ""},
        {"packing a list, stderr closed", QXFPACK_PATH, {"--files-from", input / "list"}, false,
         2, 22, false, packed_list, ""},
        {"packing a list, stdout closed", QXFPACK_PATH, {"--files-from", input / "list"}, false,
         1, 14, false, "", "error writing\n"},
        {"packing a list, stdin closed", QXFPACK_PATH, {"--files-from", input / "list"}, false,
         0, 22, false, packed_list, list_err},
        {"packing a list read from stdin, stdin closed", QXFPACK_PATH, {"--files-from", "-"},
         false, 0, 7, false, "", "error reading\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        cli::Run run;
        run.args = c.args;
        if (c.stream_on_stdin) {
            run.stdin_kind = cli::StdinKind::file;
            run.stdin_bytes = stream;
        }
        run.closed_fd = c.closed;
        Outcome o = cli::same_on_core_counts(c.program, run);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.files, c.files ? fonts : Tree{});
    }
}

// Sets or clears ext4's append-only flag of a folder; 0 or the errno.
int set_append_only(const std::string& dir, bool on)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return errno;
    int flags = 0, e = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        e = errno;
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    if (e == 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
        e = errno;
    close(fd);
    return e;
}

// A folder where files can be added but none renamed or removed (ext4's
// append-only flag, which needs root): a record whose name stands already
// fails with status 9 and leaves one temporary, however many cores run.
TEST(Limits, AppendOnlyFolder)
{
    {
        cli::Scratch probe;
        if (int e = set_append_only(probe.path(), true); e != 0)
            GTEST_SKIP() << "no append-only folders here: " << std::strerror(e);
        set_append_only(probe.path(), false);
    }
    // Each run's folder gets the flag cleared again before it is removed.
    struct Cleared {
        std::vector<std::string> dirs;
        ~Cleared()
        {
            for (const std::string& dir : dirs)
                set_append_only(dir, false);
        }
    } cleared;
    cli::Run run = cli::from_stdin(long_stream(), "");
    Outcome o = cli::same_on_core_counts(QXFUNPACK_PATH, run, [&](const std::string& dir) {
        cli::write_file(dir + "/f3.pfb", "old");
        ASSERT_EQ(set_append_only(dir, true), 0);
        cleared.dirs.push_back(dir);
    });
    EXPECT_EQ(o.status, 9);
    int temporaries = 0;
    for (const auto& [name, content] : o.files)
        temporaries += name.find(".qxfunpack-") != std::string::npos;
    EXPECT_EQ(temporaries, 1) << o;
    EXPECT_EQ(o.files.at("f3.pfb"), "old");
}

// Address-space limits from below what one core needs to above the stated
// bound: wherever a run on one core fails, and however, a run on several
// fails the same way, after the same files or records.
TEST(Limits, AddressSpaceSweep)
{
    if (!cli::address_space_limits_work)
        GTEST_SKIP() << "a sanitizer's runtime reserves address space of its own";
    // Small fonts, one of 3 MiB and many tiny ones to unpack; many tiny
    // ones in deep folders, whose paths a listing books, to list.
    std::string large = sample().body;
    while (large.size() < (std::size_t(3) << 20))
        large += "/x 1 def % " + std::string(52, 'f') + "\n";
    const std::string tiny = "%!FontType1-1.0: Tiny 001.000000\ne\ndup\n";
    std::string unpacked = long_stream() + record("large.pfb", large);
    for (int i = 0; i < 1500; ++i)
        unpacked += record("t" + std::to_string(i) + ".pfb", tiny);
    std::string listed = long_stream();
    for (int i = 0; i < 20000; ++i)
        listed += record("t" + std::to_string(i) + "/sub/deeper/and/deeper/f.pfb", tiny);

    // Fonts to pack from a list: many copies of the sample and one of 3 MiB.
    cli::Scratch fonts;
    cli::write_file(fonts / "sample.pfb", sample().font);
    const std::string large_font = fixture::text(fixture::pfb(fixture::padded_font(64000)));
    ASSERT_GT(large_font.size(), std::size_t(3) << 20);
    cli::write_file(fonts / "large.pfb", large_font);
    std::string list;
    for (int i = 0; i < 300; ++i)
        list += fonts / (i == 150 ? "large.pfb" : "sample.pfb") + "\n";

    enum Mode { unpacking, listing, packing };
    for (Mode mode : {unpacking, listing, packing}) {
        SCOPED_TRACE(mode == unpacking ? "unpacking" : mode == listing ? "listing" : "packing");
        std::vector<int> statuses;
        for (long long halves = 4; halves <= 32; ++halves) {
            SCOPED_TRACE("limit " + std::to_string(halves / 2.0) + " MiB");
            cli::Run run = cli::from_stdin(
                mode == unpacking ? unpacked : mode == listing ? listed : list, "");
            if (mode == listing)
                run.args = {"--list"};
            if (mode == packing)
                run.args = {"--files-from", "-"};
            run.as_limit = halves << 19;
            const char* program = mode == packing ? QXFPACK_PATH : QXFUNPACK_PATH;
            statuses.push_back(cli::same_on_core_counts(program, run).status);
        }
        // The sweep reaches from failure to success.
        EXPECT_NE(statuses.front(), 0);
        EXPECT_EQ(statuses.back(), 0);
    }
}

}  // namespace
