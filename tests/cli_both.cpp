// SPDX-License-Identifier: MIT
// What both programs answer alike: --help and --version, the terminals they
// refuse, and the files they open, only regular ones.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "program_cases.h"
#include "samples.h"

namespace {

using cli::from_stdin;
using cli::info;
using cli::record;
using samples::minimal;
using samples::rd_font;
using samples::Sample;
using Tree = std::map<std::string, std::string>;

// A record of the minimal font under name.
std::string good(const std::string& name)
{
    return record(name, minimal().body);
}

// --help and --version answer on standard output, read nothing and write
// nothing, wherever they stand, unless an unknown option comes first; as
// an operand after "--", or spelt "./--help", they are files.
TEST(CliBoth, HelpAndVersion)
{
    const Sample a = minimal();
    const Sample b = rd_font();
    const std::string pack_help = "help of qxfpack";
    const std::string unpack_help = "help of qxfunpack";
    struct Case {
        const char* label;
        const char* program;
        std::vector<std::string> args;
        int status;
        std::string out;  // or one of the two help markers
        std::string err;
        Tree written = {};
        bool stdout_full = false;
    };
    const std::string in_err = info("a.pfb", a.body.size());
    const std::vector<Case> cases = {
        {"qxfpack --help", QXFPACK_PATH, {"--help"}, 0, pack_help, ""},
        {"qxfpack --version",
         QXFPACK_PATH,
         {"--version"},
         0,
         std::string("qxfpack ") + QXF_VERSION + "\n",
         ""},
        {"qxfpack ./--help packs the file",
         QXFPACK_PATH,
         {"./--help"},
         0,
         record("./--help", a.body),
         ""},
        {"qxfpack ./--version packs the file",
         QXFPACK_PATH,
         {"./--version"},
         0,
         record("./--version", a.body),
         ""},
        {"qxfpack --help after an operand answers",
         QXFPACK_PATH,
         {"x", "--help"},
         0,
         pack_help,
         ""},
        {"qxfpack --help after another option answers",
         QXFPACK_PATH,
         {"--compact", "--help", "--bogus"},
         0,
         pack_help,
         ""},
        {"qxfpack -h is no option of its",
         QXFPACK_PATH,
         {"-h"},
         21,
         "",
         "qxfpack: unknown option: -h\nqxfpack: usage: qxfpack [--compact] [FONT]\n"},
        {"qxfpack an unknown option before --help",
         QXFPACK_PATH,
         {"--bogus", "--help"},
         21,
         "",
         "qxfpack: unknown option: --bogus\nqxfpack: usage: qxfpack [--compact] [FONT]\n"},
        {"qxfpack --help=x is no option of its",
         QXFPACK_PATH,
         {"--help=x"},
         21,
         "",
         "qxfpack: unknown option: --help=x\nqxfpack: usage: qxfpack [--compact] [FONT]\n"},
        {"qxfpack -- --help packs the file",
         QXFPACK_PATH,
         {"--", "--help"},
         0,
         record("--help", a.body),
         ""},
        {"qxfpack --version on a full disk",
         QXFPACK_PATH,
         {"--version"},
         14,
         "",
         "error writing\n",
         {},
         true},
        {"qxfunpack --help", QXFUNPACK_PATH, {"--help"}, 0, unpack_help, ""},
        {"qxfunpack --version",
         QXFUNPACK_PATH,
         {"--version"},
         0,
         std::string("qxfunpack ") + QXF_VERSION + "\n",
         ""},
        {"qxfunpack ./--help unpacks the file",
         QXFUNPACK_PATH,
         {"./--help"},
         0,
         "",
         info("b.pfb", b.body.size()),
         {{"b.pfb", b.font}}},
        {"qxfunpack --version with another operand answers",
         QXFUNPACK_PATH,
         {"--version", "x", "y"},
         0,
         std::string("qxfunpack ") + QXF_VERSION + "\n",
         ""},
        {"qxfunpack --help after --only takes it as the name",
         QXFUNPACK_PATH,
         {"--only", "--help", "--list", "--", "--help"},
         20,
         "",
         "qxfunpack: --help: not found in stream\n"},
        {"qxfunpack -- --help unpacks the file",
         QXFUNPACK_PATH,
         {"--", "--help"},
         0,
         "",
         info("b.pfb", b.body.size()),
         {{"b.pfb", b.font}}},
        {"qxfunpack --help on a full disk",
         QXFUNPACK_PATH,
         {"--help"},
         17,
         "",
         "qxfunpack: error writing standard output\n",
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const bool packer = std::string(c.program) == QXFPACK_PATH;
        cli::Scratch dir;
        // Files named like the operands, and input on a pipe: none of them
        // may be read or changed by an answer.
        const std::string in_file = packer ? a.font : record("b.pfb", b.body);
        cli::write_file(dir / "--help", in_file);
        cli::write_file(dir / "--version", in_file);
        Tree expected = cli::snapshot(dir.path());
        expected.insert(c.written.begin(), c.written.end());
        cli::Run run;
        run.cwd = dir.path();
        run.args = c.args;
        run.stdin_kind = cli::StdinKind::pipe;
        run.stdin_bytes = packer ? a.font : record("a.pfb", a.body);
        run.stdout_full = c.stdout_full;
        cli::Result r = cli::run(c.program, run);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.out == pack_help || c.out == unpack_help) {
            // The synopsis, one line per mode, and where the manual is.
            const std::string name = packer ? "qxfpack" : "qxfunpack";
            EXPECT_TRUE(r.out.starts_with("Usage: " + name + " ")) << r.out;
            EXPECT_TRUE(r.out.ends_with("\n"));
            std::vector<std::string> modes = {" --help", " --version"};
            if (packer)
                modes.push_back(" < ");
            else
                modes.insert(modes.end(), {" [OPTION]... [STREAM]", " OPERAND OPERAND"});
            for (const std::string& mode : modes)
                EXPECT_NE(r.out.find("\n       " + name + mode), std::string::npos) << mode;
            if (!packer) {
                for (const char* option : {"--quiet", "--list", "--to-stdout", "--compare",
                                           "--only NAME", "--directory DIR"})
                    EXPECT_NE(r.out.find(std::string("\n  ") + option + " "), std::string::npos)
                        << option;
            }
            EXPECT_NE(r.out.find("man " + name), std::string::npos);
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.pipe_left, run.stdin_bytes);
        EXPECT_EQ(cli::snapshot(dir.path()), expected);
    }
}

// Records are no text: as xz and gzip do, each program refuses a terminal
// where it would read records from one or write a record to one, once its
// operands are taken (a record's stream operand is opened first, since it
// may name a terminal; the packer's font is not) and before it reads a
// byte: what was typed ahead stays unread. Answers, listed paths and the
// informational lines still go to a terminal.
TEST(CliBoth, TerminalsAreRefused)
{
    if (const std::string why = cli::terminal_refused(); !why.empty())
        GTEST_SKIP() << why;
    const Sample a = minimal();
    const std::string stream = record("a.pfb", a.body);
    const std::string to_tty = "qxfpack: a record cannot be written to a terminal\n";
    const std::string from_tty = "qxfunpack: records cannot be read from a terminal\n";
    const std::string help = "the usage";
    enum Side { in = 1, out = 2, both = 3 };  // which standard streams are the terminal
    struct Case {
        const char* label;
        const char* program;
        std::vector<std::string> args;
        int side;
        int status;
        std::string out;  // what the terminal or the file shows
        std::string err;
        Tree written = {};
    };
    const std::vector<Case> cases = {
        {"qxfpack FONT onto a terminal", QXFPACK_PATH, {"a.pfb"}, out, 24, "", to_tty},
        {"qxfpack from a terminal onto it", QXFPACK_PATH, {}, both, 24, "", to_tty},
        {"qxfpack onto a terminal, a font that cannot be opened",
         QXFPACK_PATH,
         {"missing.pfb"},
         out,
         24,
         "",
         to_tty},
        {"qxfpack onto a terminal, a name it refuses",
         QXFPACK_PATH,
         {"../a.pfb"},
         out,
         24,
         "",
         to_tty},
        {"qxfpack from a terminal into a file: no seekable font",
         QXFPACK_PATH,
         {},
         in,
         16,
         "",
         "qxfpack: fseek 1 failed -- input must be seekable\n"},
        {"qxfpack --files-from onto a terminal",
         QXFPACK_PATH,
         {"--files-from", "list"},
         out,
         24,
         "",
         to_tty},
        {"qxfpack --files-from - from a terminal onto it",
         QXFPACK_PATH,
         {"--files-from", "-"},
         both,
         24,
         "",
         to_tty},
        {"qxfpack --files-from with a missing list onto a terminal",
         QXFPACK_PATH,
         {"--files-from", "missing"},
         out,
         24,
         "",
         to_tty},
        {"qxfpack --files-from without its list at a terminal",
         QXFPACK_PATH,
         {"--files-from"},
         out,
         21,
         "",
         "qxfpack: usage: qxfpack --files-from LIST\n"},
        {"qxfpack --help on a terminal", QXFPACK_PATH, {"--help"}, both, 0, help, ""},
        {"qxfpack --version on a terminal",
         QXFPACK_PATH,
         {"--version"},
         both,
         0,
         std::string("qxfpack ") + QXF_VERSION + "\n",
         ""},
        {"qxfunpack from a terminal", QXFUNPACK_PATH, {}, in, 18, "", from_tty},
        {"qxfunpack --quiet from a terminal", QXFUNPACK_PATH, {"--quiet"}, in, 18, "", from_tty},
        {"qxfunpack --list from a terminal", QXFUNPACK_PATH, {"--list"}, both, 18, "", from_tty},
        {"qxfunpack with the terminal as STREAM",
         QXFUNPACK_PATH,
         {cli::the_terminal},
         out,
         18,
         "",
         from_tty},
        {"qxfunpack --list with the terminal as STREAM",
         QXFUNPACK_PATH,
         {"--list", cli::the_terminal},
         out,
         18,
         "",
         from_tty},
        {"qxfunpack STREAM with a terminal on standard input",
         QXFUNPACK_PATH,
         {"in.qxf"},
         both,
         0,
         "",
         info("a.pfb", a.body.size()),
         {{"a.pfb", a.font}}},
        {"qxfunpack --list STREAM onto a terminal",
         QXFUNPACK_PATH,
         {"--list", "in.qxf"},
         both,
         0,
         "a.pfb\n",
         ""},
        {"qxfunpack --list from a file onto a terminal",
         QXFUNPACK_PATH,
         {"--list"},
         out,
         0,
         "a.pfb\n",
         ""},
        {"qxfunpack --list with two operands at a terminal",
         QXFUNPACK_PATH,
         {"--list", "x", "y"},
         in,
         16,
         "",
         "qxfunpack: usage: qxfunpack [OPTION]... [STREAM]\n"},
        {"qxfunpack with two operands at a terminal", QXFUNPACK_PATH, {"x", "y"}, in, 0, "", ""},
        {"qxfunpack at a terminal, a stream that cannot be opened",
         QXFUNPACK_PATH,
         {"missing.qxf"},
         in,
         13,
         "",
         "qxfunpack: cannot fopen(): missing.qxf\n"},
        {"qxfunpack --help on a terminal", QXFUNPACK_PATH, {"--help"}, both, 0, help, ""},
        {"qxfunpack --version on a terminal",
         QXFUNPACK_PATH,
         {"--version"},
         both,
         0,
         std::string("qxfunpack ") + QXF_VERSION + "\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const bool packer = std::string(c.program) == QXFPACK_PATH;
        cli::Scratch dir;
        cli::write_file(dir / "a.pfb", a.font);
        cli::write_file(dir / "in.qxf", stream);
        cli::write_file(dir / "list", "a.pfb\n");
        Tree expected = cli::snapshot(dir.path());
        expected.insert(c.written.begin(), c.written.end());
        // Typed ahead, or in a file: the input the program would take.
        cli::Run run = from_stdin(packer ? a.font : stream, dir.path());
        run.args = c.args;
        if (c.side & in)
            run.stdin_kind = cli::StdinKind::terminal;
        run.stdout_terminal = (c.side & out) != 0;
        run.timeout_seconds = 10;  // a program that reads waits for ever
        cli::Result r = cli::run(c.program, run);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.out == help) {
            const std::string usage = packer ? "Usage: qxfpack " : "Usage: qxfunpack ";
            EXPECT_TRUE(r.out.starts_with(usage)) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        if (c.side & in) {
            EXPECT_EQ(r.pipe_left, run.stdin_bytes);
        }
        EXPECT_EQ(cli::snapshot(dir.path()), expected);
    }
}

// Nothing but a regular file is opened for reading, by qxfpack FONT, by a
// list's entry or by qxfunpack --compare: what stands at the path is looked
// at first. A FIFO is refused as unseekable, and a writer blocked in its
// open() stays blocked, neither let go nor killed; a device (here through a
// link), a socket and a folder cannot be opened. Opening /dev/null would
// show an empty font (status 2) instead.
TEST(CliBoth, OnlyRegularFilesAreOpened)
{
    cli::Scratch dir;
    cli::write_file(dir / "a.pfb", samples::minimal().font);
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "fifo.pfb").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/null", (dir / "dev.pfb").c_str()), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un where = {};
    where.sun_family = AF_UNIX;
    const std::string sock_path = dir / "sock.pfb";
    ASSERT_LT(sock_path.size(), sizeof where.sun_path);
    std::strcpy(where.sun_path, sock_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    // The writer waits in open() until a reader opens the FIFO.
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int fd = open((dir / "fifo.pfb").c_str(), O_WRONLY);
        _exit(fd >= 0 ? 0 : 1);
    }
    // However the test ends, the writer is let go and reaped.
    struct Release {
        std::string fifo;
        pid_t writer;
        ~Release()
        {
            int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            int st = 0;
            waitpid(writer, &st, 0);
            if (reader >= 0)
                close(reader);
        }
    } release{dir / "fifo.pfb", writer};
    auto still_blocked = [&] {
        usleep(20000);  // time for a writer let go to return from open()
        int st = 0;
        return waitpid(writer, &st, WNOHANG) == 0;
    };
    ASSERT_TRUE(still_blocked());

    const std::string unseekable = "fseek 1 failed -- input must be seekable";
    const std::string cannot = "cannot fopen()";
    const std::string names[] = {"fifo.pfb", "dev.pfb", "sock.pfb", "folder"};
    const std::string reasons[] = {unseekable, cannot, cannot, cannot};
    std::string list, stream, packed_err, compared_err;
    for (int i = 0; i < 4; ++i) {
        list += names[i] + "\n";
        stream += good(names[i]);
        packed_err += "qxfpack: " + names[i] + ": " + reasons[i] + "\n";
        compared_err += "qxfunpack: " + names[i] + ": " + reasons[i] + "\n";
    }
    const struct {
        const char* program;
        std::vector<std::string> args;
        std::string in;
        int status;
        std::string err;
    } runs[] = {
        {QXFPACK_PATH, {"fifo.pfb"}, "", 16, "qxfpack: " + unseekable + "\n"},
        {QXFPACK_PATH, {"dev.pfb"}, "", 13, "qxfpack: cannot fopen(): dev.pfb\n"},
        {QXFPACK_PATH, {"--", "sock.pfb"}, "", 13, "qxfpack: cannot fopen(): sock.pfb\n"},
        {QXFPACK_PATH, {"/dev/null"}, "", 13, "qxfpack: cannot fopen(): /dev/null\n"},
        {QXFPACK_PATH,
         {"--files-from", "-"},
         list + "a.pfb\n",
         22,
         packed_err + "qxfpack: 4 of 5 fonts not packed\n"},
        {QXFUNPACK_PATH,
         {"--compare"},
         stream + good("a.pfb"),
         22,
         compared_err + "qxfunpack: 4 of 5 fonts differ\n"},
    };
    for (const auto& c : runs) {
        for (int cores : {1, 2}) {
            SCOPED_TRACE(std::string(c.program) + " " + c.args.back() + ", " +
                         std::to_string(cores) + " cores");
            cli::Run run;
            run.cwd = dir.path();
            run.cores = cores;
            run.args = c.args;
            run.stdin_kind = cli::StdinKind::file;
            run.stdin_bytes = c.in;
            run.timeout_seconds = 10;
            cli::Result r = cli::run(c.program, run);
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, std::string(c.program) == QXFPACK_PATH && c.status == 22
                                 ? good("a.pfb")
                                 : "");
            EXPECT_TRUE(still_blocked());
        }
    }
    close(sock);
}

}  // namespace
