// SPDX-License-Identifier: MIT
// qxfpack --files-from and --files0-from: every font of a list in one run,
// the records in list order, one line per font that fails. Each case runs
// on one core and on two and must give the same standard output, standard
// error and status.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "program_cases.h"
#include "pfb_fixture.h"

namespace {

using fixture::block;
using fixture::block_header;
using fixture::Bytes;
using fixture::bytes;
using fixture::cat;
using fixture::end_block;
using fixture::text;

const int core_counts[] = {1, 2};

using cli::record;

// What the record of minimal_font() holds: the cleartext without its final
// LF, the marker, and the eexec text with its -| charstrings in plain form.
std::string minimal_body()
{
    std::string clear = fixture::minimal_font().cleartext;
    clear.pop_back();
    return clear + "\ne\n" + text(fixture::minimal_eexec_text(" -| ", false));
}

std::string good(const std::string& name)
{
    return record(name, minimal_body());
}

Bytes with_eexec_text(const std::string& eexec_text)
{
    fixture::Font f = fixture::minimal_font();
    f.eexec_text = bytes(eexec_text);
    f.closing = "";
    return cat(block(1, bytes(f.cleartext + "currentfile eexec\n")),
               block(2, fixture::eexec_data(f)), end_block());
}

const std::string n79 = std::string(75, 'n') + ".pfb";
const std::string n80 = std::string(76, 'n') + ".pfb";

// The fonts every case may name, one for each way a font can fail.
void lay_out_fonts(const cli::Scratch& dir)
{
    const std::string font = text(fixture::pfb(fixture::minimal_font()));
    const std::string closing = fixture::minimal_font().closing;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.pfb", font},
        {"sub/b.pfb", font},
        {n79, font},
        {n80, font},
        {"esc\033.pfb", font},
        {"l\nf.pfb", font},
        {"bad.pfb", "not a font"},
        {"cut.pfb", text(cat(block_header(1, 100), "short"))},
        {"noswitch.pfb", text(cat(block(1, bytes("%!PS\n/x 1 def\n")), end_block()))},
        {"short.pfb", text(cat(block(1, bytes(fixture::minimal_font().cleartext +
                                              "currentfile eexec\n")),
                               block(2, Bytes(31, 0x55)), end_block()))},
        {"noclose.pfb", text(with_eexec_text("/x 1 def\ndup/FontName get exch definefont pop\n"))},
        {"nodef.pfb", text(with_eexec_text("/x 1 def\nmark currentfile closefile\n"))},
        {"lead.pfb", text(with_eexec_text("/a 3 -|xyz\n" + closing))},
    };
    for (const auto& [name, bytes] : files) {
        cli::make_parents(dir / name);
        cli::write_file(dir / name, bytes);
    }
    mkdir((dir / "folder").c_str(), 0755);
}

struct Case {
    const char* label;
    std::vector<std::string> args;  // "LIST" stands for the list's path
    std::string list;               // the list's bytes: a file, or standard input for "-"
    int status;
    std::string out;
    std::string err;
    bool stdout_full = false;
    bool stdin_is_folder = false;
};

std::vector<Case> cases()
{
    const std::string all = "a.pfb\nsub/b.pfb\n";
    const std::string usage = "qxfpack: usage: qxfpack --files-from LIST\n";
    const std::string usage0 = "qxfpack: usage: qxfpack --files0-from LIST\n";
    return {
        {"a list file", {"--files-from", "LIST"}, all, 0, good("a.pfb") + good("sub/b.pfb"), ""},
        {"standard input", {"--files-from", "-"}, all, 0, good("a.pfb") + good("sub/b.pfb"), ""},
        {"empty lines are skipped", {"--files-from", "LIST"}, "\n\na.pfb\n\n\nsub/b.pfb\n\n", 0,
         good("a.pfb") + good("sub/b.pfb"), ""},
        {"a last line without LF", {"--files-from", "-"}, "a.pfb\nsub/b.pfb", 0,
         good("a.pfb") + good("sub/b.pfb"), ""},
        {"the same font twice, and paths byte for byte", {"--files-from", "LIST"},
         "a.pfb\n./a.pfb\nsub//b.pfb\n", 0, good("a.pfb") + good("./a.pfb") + good("sub//b.pfb"),
         ""},
        {"a name of 79 bytes, and one with ESC", {"--files-from", "LIST"}, n79 + "\nesc\033.pfb\n",
         0, good(n79) + good("esc\033.pfb"), ""},
        {"every way a font fails, in list order", {"--files-from", "LIST"},
         "missing.pfb\na.pfb\nfolder\nbad.pfb\ncut.pfb\nnoswitch.pfb\nshort.pfb\nnoclose.pfb\n"
         "nodef.pfb\nlead.pfb\n" + n80 + "\nsub/b.pfb\n",
         22, good("a.pfb") + good("sub/b.pfb"),
         "qxfpack: missing.pfb: cannot fopen()\n"
         "qxfpack: folder: cannot fopen()\n"
         "qxfpack: bad.pfb: bad block header -- maybe not a .pfb\n"
         "qxfpack: cut.pfb: EOF within block\n"
         "qxfpack: noswitch.pfb: `currentfile eexec' expected\n"
         "qxfpack: short.pfb: eexeced data too short\n"
         "qxfpack: noclose.pfb: `dup/FontName' expected\n"
         "qxfpack: nodef.pfb: `dup/FontName' expected\n"
         "qxfpack: lead.pfb: bad charstring lead\n"
         "qxfpack: " + n80 + ": filename too long\n"
         "qxfpack: 10 of 12 fonts not packed\n"},
        {"a failing name shown with control bytes escaped", {"--files-from", "LIST"},
         "x\033\t\177.pfb\na.pfb\n", 22, good("a.pfb"),
         "qxfpack: x\\033\\011\\177.pfb: cannot fopen()\nqxfpack: 1 of 2 fonts not packed\n"},
        {"a line holding a NUL", {"--files-from", "LIST"}, std::string("a.pfb\0x", 7) + "\n", 22,
         "", "qxfpack: a.pfb\\000x: cannot fopen()\nqxfpack: 1 of 1 fonts not packed\n"},
        {"all failing", {"--files-from", "-"}, "bad.pfb\nfolder\n", 22, "",
         "qxfpack: bad.pfb: bad block header -- maybe not a .pfb\n"
         "qxfpack: folder: cannot fopen()\nqxfpack: 2 of 2 fonts not packed\n"},
        {"an empty list", {"--files-from", "LIST"}, "", 0, "", ""},
        {"a list of empty lines", {"--files-from", "-"}, "\n\n\n", 0, "", ""},
        {"a full standard output", {"--files-from", "LIST"}, all, 14, "", "error writing\n", true},
        {"a full standard output after a failing font", {"--files-from", "LIST"},
         "bad.pfb\na.pfb\nmissing.pfb\n", 14, "",
         "qxfpack: bad.pfb: bad block header -- maybe not a .pfb\nerror writing\n", true},
        {"a full standard output, no font that packs", {"--files-from", "LIST"},
         "bad.pfb\nmissing.pfb\n", 22, "",
         "qxfpack: bad.pfb: bad block header -- maybe not a .pfb\n"
         "qxfpack: missing.pfb: cannot fopen()\nqxfpack: 2 of 2 fonts not packed\n", true},
        {"no list", {"--files-from"}, all, 21, "", usage},
        {"two lists", {"--files-from", "LIST", "LIST"}, all, 21, "", usage},
        {"a missing list", {"--files-from", "nolist"}, all, 13, "",
         "qxfpack: cannot fopen(): nolist\n"},
        {"a folder as the list", {"--files-from", "folder"}, all, 13, "",
         "qxfpack: cannot fopen(): folder\n"},
        {"a list read from a folder on standard input", {"--files-from", "-"}, "", 7, "",
         "error reading\n", false, true},
        {"NUL-ended entries, empty ones skipped, a last one without NUL",
         {"--files0-from", "LIST"}, std::string("\0\0a.pfb\0\0sub/b.pfb", 19), 0,
         good("a.pfb") + good("sub/b.pfb"), ""},
        {"an LF is part of a NUL-ended name", {"--files0-from", "-"},
         std::string("a.pfb\0l\nf.pfb\0\n\0sub/b.pfb\n\0", 28), 22, good("a.pfb"),
         "qxfpack: l\\012f.pfb: newline in filename\nqxfpack: \\012: cannot fopen()\n"
         "qxfpack: sub/b.pfb\\012: cannot fopen()\nqxfpack: 3 of 4 fonts not packed\n"},
        {"LF-ended lines as one NUL-ended entry", {"--files0-from", "LIST"}, all, 22, "",
         "qxfpack: a.pfb\\012sub/b.pfb\\012: cannot fopen()\nqxfpack: 1 of 1 fonts not packed\n"},
        {"a NUL-ended entry of 4,096 bytes", {"--files0-from", "-"},
         std::string("a.pfb\0", 6) + std::string(4096, 'x') + std::string("\0sub/b.pfb\0", 11),
         25, good("a.pfb"), "qxfpack: list entry too long\n"},
        {"--files0-from without a list", {"--files0-from"}, all, 21, "", usage0},
        {"--files0-from with two lists", {"--files0-from", "LIST", "LIST"}, all, 21, "", usage0},
        {"--files0-from with a missing list", {"--files0-from", "nolist"}, all, 13, "",
         "qxfpack: cannot fopen(): nolist\n"},
    };
}

TEST(CliFilesFrom, FilesFromCases)
{
    for (const Case& c : cases()) {
        for (int cores : core_counts) {
            SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(cores) + " cores");
            cli::Scratch dir;
            lay_out_fonts(dir);
            cli::write_file(dir / "LIST", c.list);
            cli::Run run;
            run.cwd = dir.path();
            run.cores = cores;
            run.stdout_full = c.stdout_full;
            run.args = c.args;
            if (c.stdin_is_folder) {
                run.stdin_kind = cli::StdinKind::path;
                run.stdin_path = dir / "folder";
            } else if (c.args.size() == 2 && c.args[1] == "-") {
                run.stdin_kind = cli::StdinKind::pipe;
                run.stdin_bytes = c.list;
            }
            cli::Result r = cli::run(QXFPACK_PATH, run);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, c.out);
        }
    }
}

// The packer's command line, one row per form: options anywhere before
// "--", a value after "=" or as the next argument, unknown options and
// usage errors refused before anything is read, names shown escaped; and
// without an option or "--" the plain operand rules, where "-" is a file
// and two operands mean standard input. Standard input holds a font.
TEST(CliFilesFrom, CommandLines)
{
    const std::string usage = "qxfpack: usage: qxfpack [--compact] [FONT]\n";
    const std::string usage_lines = "qxfpack: usage: qxfpack --files-from LIST\n";
    const std::string usage0 = "qxfpack: usage: qxfpack --files0-from LIST\n";
    auto unknown = [&](const std::string& option) {
        return "qxfpack: unknown option: " + option + "\n" + usage;
    };
    const std::string both = good("a.pfb") + good("sub/b.pfb");
    const std::string from_stdin = good("(stdin).pfb");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--file-from", "LIST"}, 21, "", unknown("--file-from")},
        {{"a.pfb", "-c"}, 21, "", unknown("-c")},
        {{"--compact=yes", "a.pfb"}, 21, "", unknown("--compact=yes")},
        {{"--esc\033"}, 21, "", unknown("--esc\\033")},
        {{"--compact", "a.pfb", "sub/b.pfb"}, 21, "", usage},
        {{"--", "a.pfb", "sub/b.pfb"}, 21, "", usage},
        {{"--files-from"}, 21, "", usage_lines},
        {{"--files-from", "LIST", "a.pfb"}, 21, "", usage_lines},
        {{"a.pfb", "--files-from", "LIST"}, 21, "", usage_lines},
        {{"--files-from", "LIST", "--files0-from", "LIST"}, 21, "", usage_lines},
        {{"--files0-from", "LIST", "--files-from"}, 21, "", usage0},
        {{"--compact", "a.pfb"}, 0, good("a.pfb"), ""},
        {{"a.pfb", "--compact"}, 0, good("a.pfb"), ""},
        {{"--", "--compact"}, 0, good("--compact"), ""},
        {{"--compact"}, 0, from_stdin, ""},
        {{"--compact", "-"}, 0, from_stdin, ""},
        {{"--", "-"}, 0, from_stdin, ""},
        {{"--files-from=LIST"}, 0, both, ""},
        {{"--files-from", "LIST", "--compact"}, 0, both, ""},
        {{"--compact", "--files0-from", "LIST"}, 22, "",
         "qxfpack: a.pfb\\012sub/b.pfb\\012: cannot fopen()\nqxfpack: 1 of 1 fonts not packed\n"},
        {{"--compact", "no\033.pfb"}, 13, "", "qxfpack: cannot fopen(): no\\033.pfb\n"},
        {{"no\033.pfb"}, 13, "", "qxfpack: cannot fopen(): no\\033.pfb\n"},
        {{"--files-from", "no\tlist"}, 13, "", "qxfpack: cannot fopen(): no\\011list\n"},
        {{"a.pfb", "sub/b.pfb"}, 0, from_stdin, ""},
        {{"-"}, 0, good("-"), ""},
        {{}, 0, from_stdin, ""},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const std::string& arg : c.args)
            label += " " + arg;
        for (int cores : core_counts) {
            SCOPED_TRACE("qxfpack" + label + ", " + std::to_string(cores) + " cores");
            cli::Scratch dir;
            lay_out_fonts(dir);
            const std::string font = text(fixture::pfb(fixture::minimal_font()));
            cli::write_file(dir / "LIST", "a.pfb\nsub/b.pfb\n");
            cli::write_file(dir / "-", font);
            cli::write_file(dir / "--compact", font);
            cli::Run run = cli::from_stdin(font, dir.path());
            run.cores = cores;
            run.args = c.args;
            cli::Result r = cli::run(QXFPACK_PATH, run);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, c.out);
        }
    }
}

// Lists drawn at random from real and damaged fonts, missing paths and
// folders: the output is what one run of `qxfpack PATH` per path gives,
// joined, and standard error has one line per failing path, in order.
TEST(CliFilesFrom, FilesFromIsOneRunPerPathJoined)
{
    cli::Scratch dir;
    lay_out_fonts(dir);
    const std::string sample = QXF_SOURCE_DIR "/samples/sample.pfb";
    std::optional<std::string> real = cli::read_file(sample);
    ASSERT_TRUE(real);
    std::vector<std::string> pool = {"a.pfb", "sub/b.pfb", "bad.pfb", "cut.pfb", "nodef.pfb",
                                     "lead.pfb", "folder", "missing.pfb", n80};
    for (int i = 0; i < 8; ++i) {
        std::string name = "real" + std::to_string(i) + ".pfb";
        cli::write_file(dir / name, *real);
        pool.push_back(name);
    }
    // A real font cut short, at random places.
    std::mt19937 random(24);
    for (int i = 0; i < 4; ++i) {
        std::string name = "damaged" + std::to_string(i) + ".pfb";
        std::size_t keep = std::uniform_int_distribution<std::size_t>(0, real->size() - 1)(random);
        cli::write_file(dir / name, real->substr(0, keep));
        pool.push_back(name);
    }
    for (int round = 0; round < 6; ++round) {
        std::size_t n = std::uniform_int_distribution<std::size_t>(0, 60)(random);
        std::string list, out, err;
        unsigned failed = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string& path =
                pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random)];
            list += path + "\n";
            cli::Run one;
            one.cwd = dir.path();
            one.args = {path};
            cli::Result r = cli::run(QXFPACK_PATH, one);
            out += r.out;
            if (r.status != 0) {
                ++failed;
                std::string reason = r.err.substr(9, r.err.size() - 10);  // "qxfpack: ", LF
                if (r.status == 13)
                    reason = "cannot fopen()";
                err += "qxfpack: " + path + ": " + reason + "\n";
            }
        }
        if (failed)
            err += "qxfpack: " + std::to_string(failed) + " of " + std::to_string(n) +
                   " fonts not packed\n";
        for (int cores : {1, 2, 4}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(cores) +
                         " cores");
            cli::Run run;
            run.cwd = dir.path();
            run.cores = cores;
            run.args = {"--files-from", "-"};
            run.stdin_kind = cli::StdinKind::file;
            run.stdin_bytes = list;
            cli::Result r = cli::run(QXFPACK_PATH, run);
            EXPECT_EQ(r.status, failed ? 22 : 0);
            EXPECT_EQ(r.err, err);
            EXPECT_TRUE(r.out == out) << r.out.size() << " bytes, not " << out.size();
        }
    }
}

// The fonts of a real tree, listed by find -print0, give the very stream,
// lines and status that the same list with LF-ended lines gives, on any
// number of cores: no name there holds an LF.
TEST(CliFilesFrom, FilesZeroFromFindIsFilesFrom)
{
    cli::Run find;
    find.args = {"/usr/share/fonts", "/usr/share/texmf", "-name", "*.pfb", "-print0"};
    const std::string nul_list = cli::run("/usr/bin/find", find).out;
    if (nul_list.find(".pfb") == std::string::npos)
        GTEST_SKIP() << "no PFB fonts in /usr/share/fonts or /usr/share/texmf "
                        "(fonts-urw-base35, lmodern, tex-gyre)";
    ASSERT_EQ(nul_list.find('\n'), std::string::npos);
    std::string lf_list = nul_list;
    std::replace(lf_list.begin(), lf_list.end(), '\0', '\n');
    cli::Run lines = cli::from_stdin(lf_list, "");
    lines.args = {"--files-from", "-"};
    const cli::Result want = cli::run(QXFPACK_PATH, lines);
    ASSERT_TRUE(want.status == 0 || want.status == 22) << want.err;
    ASSERT_GT(want.out.size(), 1000000u);
    for (int cores : {1, 2, 6}) {
        SCOPED_TRACE(std::to_string(cores) + " cores");
        cli::Run run = cli::from_stdin(nul_list, "");
        run.stdin_kind = cli::StdinKind::pipe;
        run.args = {"--files0-from", "-"};
        run.cores = cores;
        cli::Result r = cli::run(QXFPACK_PATH, run);
        EXPECT_EQ(r.status, want.status);
        EXPECT_EQ(r.err, want.err);
        EXPECT_TRUE(r.out == want.out) << r.out.size() << " bytes, not " << want.out.size();
    }
}

// A FIFO named as a font is refused as unseekable at once, whether a writer
// holds it or not, in a run on one font and as a line of a list, where the
// run goes on; nothing waits for a writer that never comes.
TEST(CliFilesFrom, FifoFontsFailWithoutWaiting)
{
    cli::Scratch dir;
    lay_out_fonts(dir);
    ASSERT_EQ(mkfifo((dir / "fifo.pfb").c_str(), 0644), 0);
    const std::string unseekable = "fseek 1 failed -- input must be seekable";
    for (bool writer : {false, true}) {
        // A descriptor open for writing and reading holds the FIFO's write end.
        int held = writer ? open((dir / "fifo.pfb").c_str(), O_RDWR | O_CLOEXEC) : -1;
        ASSERT_EQ(held >= 0, writer);
        const struct {
            std::vector<std::string> args;
            std::string list;
            int status;
            std::string out, err;
        } runs[] = {
            {{"fifo.pfb"}, "", 16, "", "qxfpack: " + unseekable + "\n"},
            {{"--files-from", "-"}, "a.pfb\nfifo.pfb\nsub/b.pfb\nfifo.pfb\n", 22,
             good("a.pfb") + good("sub/b.pfb"),
             "qxfpack: fifo.pfb: " + unseekable + "\nqxfpack: fifo.pfb: " + unseekable +
                 "\nqxfpack: 2 of 4 fonts not packed\n"},
        };
        for (const auto& c : runs) {
            for (int cores : core_counts) {
                SCOPED_TRACE(c.args[0] + (writer ? ", with a writer, " : ", no writer, ") +
                             std::to_string(cores) + " cores");
                cli::Run run;
                run.cwd = dir.path();
                run.cores = cores;
                run.args = c.args;
                run.stdin_kind = cli::StdinKind::file;
                run.stdin_bytes = c.list;
                run.timeout_seconds = 10;
                cli::Result r = cli::run(QXFPACK_PATH, run);
                ASSERT_FALSE(r.timed_out);
                EXPECT_EQ(r.status, c.status);
                EXPECT_EQ(r.err, c.err);
                EXPECT_EQ(r.out, c.out);
            }
        }
        if (held >= 0)
            close(held);
    }
}

// A font whose first block header is bad, or whose first block runs past
// the end, is refused for it before the rest is read: a sparse file of
// 1 GiB takes no more memory than a small font, alone and in a list.
TEST(CliFilesFrom, BadFirstHeaderRefusedBeforeTheRest)
{
    cli::Scratch dir;
    lay_out_fonts(dir);
    const long long gib = 1ll << 30;
    cli::write_file(dir / "zeros.pfb", "");
    ASSERT_EQ(truncate((dir / "zeros.pfb").c_str(), gib), 0);
    cli::write_file(dir / "past.pfb", text(block_header(1, 0xfffffff0)));
    ASSERT_EQ(truncate((dir / "past.pfb").c_str(), gib), 0);
    const std::string bad = "bad block header -- maybe not a .pfb";
    const std::string eof = "EOF within block";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } runs[] = {
        {{"zeros.pfb"}, 2, "", "qxfpack: " + bad + "\n"},
        {{"past.pfb"}, 2, "", "qxfpack: " + eof + "\n"},
        {{"--files-from", "LIST"}, 22, good("a.pfb") + good("sub/b.pfb"),
         "qxfpack: zeros.pfb: " + bad + "\nqxfpack: past.pfb: " + eof +
             "\nqxfpack: 2 of 4 fonts not packed\n"},
    };
    cli::write_file(dir / "LIST", "zeros.pfb\na.pfb\npast.pfb\nsub/b.pfb\n");
    for (const auto& c : runs) {
        for (int cores : core_counts) {
            SCOPED_TRACE(c.args[0] + ", " + std::to_string(cores) + " cores");
            cli::Run run;
            run.cwd = dir.path();
            run.cores = cores;
            run.args = c.args;
            cli::Result r = cli::run(QXFPACK_PATH, run);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, c.out);
            // Reading either file would take 1 GiB.
            EXPECT_LT(r.max_rss_kib, (cli::sanitized ? 256 : 64) * 1024);
        }
    }
}

// A run holds the fonts in flight, not the tree nor the list: 300 fonts of
// about 300 KB (90 MB), each named twice, the second time by a path of
// 4,095 bytes, in a list of 22 MB, most of it empty lines, pack within the
// body ring of 8 MiB and 3 MiB more (5 MiB linked dynamically).
TEST(CliFilesFrom, FilesFromMemoryWithinTheStatedBound)
{
    if (cli::sanitized)
        GTEST_SKIP() << "a sanitizer's runtime holds memory of its own";
    cli::Scratch dir;
    const std::string font = text(fixture::pfb(fixture::padded_font(6000)));
    ASSERT_GT(font.size(), 250000u);
    std::string err;
    {
        // Not held while the runs go: a child's peak counts what it shares
        // with this process until it starts the program.
        std::string list;
        for (int i = 0; i < 300; ++i) {
            std::string name = "f" + std::to_string(i) + ".pfb";
            cli::write_file(dir / name, font);
            std::string slashes;
            while (slashes.size() + name.size() < 4095)
                slashes += "/";
            std::string long_name = "." + slashes.substr(1) + name;
            list += name + "\n" + long_name + "\n" + std::string(70000, '\n');
            err += "qxfpack: " + long_name + ": filename too long\n";
        }
        ASSERT_GT(list.size(), std::size_t(20) << 20);
        cli::write_file(dir / "LIST", list);
    }
    err += "qxfpack: 300 of 600 fonts not packed\n";
    // Linked dynamically, the shared C library and the loader add about
    // 2 MiB resident.
    const long fixed_kib = QXF_PROGRAMS_STATIC ? 3 * 1024 : 5 * 1024;
    const long bound_kib = 8 * 1024 + fixed_kib;
    for (int cores : {1, 2, 4}) {
        SCOPED_TRACE(std::to_string(cores) + " cores");
        cli::Run run;
        run.cwd = dir.path();
        run.cores = cores;
        run.args = {"--files-from", "LIST"};
        malloc_trim(0);  // what the output of the run before held
        cli::Result r = cli::run(QXFPACK_PATH, run);
        EXPECT_EQ(r.status, 22);
        EXPECT_EQ(r.err, err);
        EXPECT_GT(r.out.size(), 300 * (font.size() / 2));
        EXPECT_LE(r.max_rss_kib, bound_kib);
        std::printf("%d cores: %ld KiB resident, bound %ld KiB\n", cores, r.max_rss_kib, bound_kib);
    }
}

// A list whose bytes end where the next page is unmapped: read through
// /proc/self/mem, which this test's children inherit, it gives its bytes
// and then a read error.
struct ListBeforeAHole {
    void* pages = MAP_FAILED;
    std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    int mem = -1;
    off_t start = 0;
    std::string why_not;  // why no such list can be made here

    explicit ListBeforeAHole(const std::string& list)
    {
        pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED || list.size() > page) {
            why_not = "no pages";
            return;
        }
        munmap(static_cast<char*>(pages) + page, page);
        char* at = static_cast<char*>(pages) + page - list.size();
        std::memcpy(at, list.data(), list.size());
        start = off_t(reinterpret_cast<std::uintptr_t>(at));
        mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
        if (mem < 0)
            why_not = std::string("/proc/self/mem: ") + std::strerror(errno);
    }
    ~ListBeforeAHole()
    {
        if (mem >= 0)
            close(mem);
        if (pages != MAP_FAILED)
            munmap(pages, page);
    }
    // The descriptor, at the list's start.
    int rewound() const
    {
        return lseek(mem, start, SEEK_SET) == start ? mem : -1;
    }
};

// The run ends where the list's end, an entry too long or a read error is
// met, after the records and failure lines of every entry before it, and
// with what ends it; nothing after it is packed. An entry of 4,095 bytes is
// a path like any (this one too long for a record's name, after the font
// is packed), one of 4,096 can name no file. Memory stays small however
// long the entry is.
TEST(CliFilesFrom, FilesFromEndsWhereTheListFails)
{
    cli::Scratch dir;
    lay_out_fonts(dir);
    std::string p4095;
    while (p4095.size() < 4090)
        p4095 += "./";
    p4095 += "a.pfb";
    ASSERT_EQ(p4095.size(), 4095u);
    const std::string p4096 = p4095.substr(0, 4090) + "/a.pfb";
    const std::string too_long = "qxfpack: list entry too long\n";
    const std::string records = good("a.pfb") + good("sub/b.pfb");
    const std::string head = "a.pfb\nbad.pfb\nsub/b.pfb\n";
    const std::string head_err = "qxfpack: bad.pfb: bad block header -- maybe not a .pfb\n";
    cli::write_file(dir / "long1", head + p4095 + "\n" + p4096 + "\na.pfb\n");
    cli::write_file(dir / "long2", head + p4096);
    cli::write_file(dir / "ones", head + std::string(10 << 20, '\x01') + "\na.pfb\n");
    ListBeforeAHole hole(head);
    const struct {
        const char* label;
        std::string list;  // a path, or "" for the list before a hole on standard input
        int status;
        std::string out, err;
    } cases[] = {
        {"4,095 bytes, then 4,096", "long1", 25, records,
         head_err + "qxfpack: " + p4095 + ": filename too long\n" + too_long},
        {"a last entry of 4,096 bytes without LF", "long2", 25, records, head_err + too_long},
        {"an entry of 10 MiB", "ones", 25, records, head_err + too_long},
        {"the endless entry of /dev/zero", "/dev/zero", 25, "", too_long},
        {"a read error", "", 7, records, head_err + "error reading\n"},
    };
    for (const auto& c : cases) {
        for (int cores : core_counts) {
            SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(cores) + " cores");
            cli::Run run;
            run.cwd = dir.path();
            run.cores = cores;
            run.timeout_seconds = 20;
            run.args = {"--files-from", c.list.empty() ? "-" : c.list};
            if (c.list.empty()) {
                if (!hole.why_not.empty()) {
                    std::printf("skipped: %s\n", hole.why_not.c_str());
                    continue;
                }
                run.stdin_kind = cli::StdinKind::descriptor;
                run.stdin_fd = hole.rewound();
                ASSERT_GE(run.stdin_fd, 0);
            }
            cli::Result r = cli::run(QXFPACK_PATH, run);
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, c.out);
            if (!cli::sanitized) {
                EXPECT_LT(r.max_rss_kib, 16 * 1024);
            }
        }
    }
}

// qxfpack --files-from - on a pipe that this test writes as it goes.
struct LiveRun {
    pid_t pid = -1;
    int list = -1;  // the list's write end
    int out = -1;   // the records' read end
    int err = -1;   // standard error's read end

    LiveRun(const std::string& cwd, int cores)
    {
        int in[2], records[2], messages[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(records, O_CLOEXEC) != 0 ||
            pipe2(messages, O_CLOEXEC) != 0)
            return;
        cpu_set_t cpus;
        sched_getaffinity(0, sizeof cpus, &cpus);
        cli::first_cores(cores, &cpus);
        pid = fork();
        if (pid == 0) {
            if (dup2(in[0], 0) < 0 || dup2(records[1], 1) < 0 || dup2(messages[1], 2) < 0 ||
                chdir(cwd.c_str()) != 0 || sched_setaffinity(0, sizeof cpus, &cpus) != 0)
                _exit(127);
            execl(QXFPACK_PATH, QXFPACK_PATH, "--files-from", "-", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(records[1]);
        close(messages[1]);
        list = in[1];
        out = records[0];
        err = messages[0];
    }
    ~LiveRun()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {list, out, err})
            if (fd >= 0)
                close(fd);
    }
    void write_list(const std::string& bytes) const
    {
        ASSERT_EQ(write(list, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Up to count bytes from fd, or what came within ten seconds.
    static std::string read_from(int fd, std::size_t count)
    {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buf[65536];
        while (got.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p = {fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
                break;
            ssize_t n = read(fd, buf, std::min(sizeof buf, count - got.size()));
            if (n <= 0)
                break;
            got.append(buf, std::size_t(n));
        }
        return got;
    }
    // The status once the list is closed, or -1.
    int status()
    {
        close(list);
        list = -1;
        int wstatus = 0;
        if (waitpid(pid, &wstatus, 0) != pid)
            return -1;
        pid = -1;
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
};

// A list from a pipe is packed as it is read: each font's record, or its
// failure line, comes while the list is still open, so `find | qxfpack
// --files-from -` starts at once.
TEST(CliFilesFrom, FilesFromPipePacksEachFontAsItsLineComes)
{
    cli::Scratch dir;
    lay_out_fonts(dir);
    for (int cores : core_counts) {
        SCOPED_TRACE(std::to_string(cores) + " cores");
        LiveRun run(dir.path(), cores);
        ASSERT_GT(run.pid, 0);
        run.write_list("a.pfb\n");
        EXPECT_EQ(LiveRun::read_from(run.out, good("a.pfb").size()), good("a.pfb"));
        run.write_list("bad.pfb\n");
        const std::string bad = "qxfpack: bad.pfb: bad block header -- maybe not a .pfb\n";
        EXPECT_EQ(LiveRun::read_from(run.err, bad.size()), bad);
        // An entry cut by the pipe is read whole.
        run.write_list("sub/");
        run.write_list("b.pfb\n");
        EXPECT_EQ(LiveRun::read_from(run.out, good("sub/b.pfb").size()), good("sub/b.pfb"));
        EXPECT_EQ(run.status(), 22);
        EXPECT_EQ(LiveRun::read_from(run.out, 1), "");
        EXPECT_EQ(LiveRun::read_from(run.err, 4096), "qxfpack: 1 of 3 fonts not packed\n");
    }
}

}  // namespace
