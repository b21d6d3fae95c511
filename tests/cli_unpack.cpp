// SPDX-License-Identifier: MIT
// qxfunpack as a user meets it: operands, the record stream, exit status,
// and above all what is on disk afterwards.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cli_runner.h"
#include "program_cases.h"
#include "samples.h"
#include "pfb_fixture.h"

namespace {

using fixture::Bytes;
using fixture::bytes;
using fixture::text;
using Tree = std::map<std::string, std::string>;

cli::Result unpack(const cli::Run& run)
{
    return cli::run(QXFUNPACK_PATH, run);
}
cli::Result pack(const cli::Run& run)
{
    return cli::run(QXFPACK_PATH, run);
}

using cli::from_stdin;

using cli::info;

using cli::record;

using samples::big_font;
using samples::minimal;
using samples::rd_font;
using samples::sample;
using samples::Sample;
using samples::tiny_font;

constexpr long long small_fsize = 1024;

const std::string plain_text = samples::plain_text();

struct FailureCase {
    std::string label;
    std::string stream;
    int status;
    std::string err;
    long long fsize_limit = -1;
};

// Every way a record named f.pfb can fail after a complete record or on
// its own.
std::vector<FailureCase> failure_cases()
{
    const std::string not_qxf = "qxfunpack: stdin is not a .qxf\n";
    const std::string no_len = "qxfunpack: incomplete len\n";
    const std::string no_name = "qxfunpack: incomplete filename\n";
    const std::string no_plain = "qxfunpack: incomplete plain part\n";
    const std::string bad_lead = "qxfunpack: bad charstring lead\n";
    const std::string body = minimal().body;
    // A record whose header is sound and whose body fails.
    auto body_case = [](std::string label, const std::string& b, int status,
                        const std::string& message, long long fsize_limit = -1) {
        return FailureCase{std::move(label), record("f.pfb", b), status,
                           info("f.pfb", b.size()) + message, fsize_limit};
    };
    const std::string write_error = "qxfunpack: error writing outfile\n";

    std::vector<FailureCase> cases;
    for (std::size_t cut = 1; cut < 6; ++cut)
        cases.push_back({"stream cut after " + std::to_string(cut) + " magic bytes",
                         std::string("%!qxf ", cut), 2, not_qxf});
    std::vector<FailureCase> more = {
        {"a stray LF", "\n", 2, not_qxf},
        {"magic in capitals", "%!QXF " + record("f.pfb", body).substr(6), 2, not_qxf},
        {"TAB for the magic's space", "%!qxf\t" + record("f.pfb", body).substr(6), 2, not_qxf},
        {"no length", "%!qxf f.pfb\n" + body, 3, no_len},
        {"nothing after the magic", "%!qxf ", 3, no_len},
        {"sign without digits", "%!qxf - 5 f.pfb\n", 3, no_len},
        {"stream ends inside the name", "%!qxf 397 f.p", 4, no_name},
        {"stream ends after the length", "%!qxf 397", 4, no_name},
        {"name of 80 bytes", "%!qxf 5 " + std::string(80, 'n') + "\n12345", 5,
         "qxfunpack: filename too long\n"},
        {"body shorter than its length", "%!qxf 500 f.pfb\nshort", 8,
         info("f.pfb", 500) + "qxfunpack: EOF inside .qxf content\n"},
        body_case("length 0", "", 10, no_plain),
        body_case("no eexec marker", plain_text + "\n/x 1 def\n", 10, no_plain),
        body_case("plain part of 31 bytes", std::string(31, 'p') + "\ne\n/x 1 def\n", 14,
                  "qxfunpack: plain part too short\n"),
        body_case("no SPACE after -|", plain_text + "\ne\n/a 3 -|xyz\n", 12, bad_lead),
        body_case("charstring beyond the body", plain_text + "\ne\n/a 50 -| xyz\n", 12, bad_lead),
        body_case("body ending in ' -|'", plain_text + "\ne\n/x -|", 12, bad_lead),
        body_case("write stopped by the file size limit", big_font().body, 11, write_error,
                  small_fsize),
        body_case("file size limit met only when the buffer drains", body, 11, write_error,
                  small_fsize),
    };
    cases.insert(cases.end(), more.begin(), more.end());
    return cases;
}

// Whatever stood at the name is untouched by a failing record, and no
// temporary is left beside it.
TEST(CliUnpack, FailingRecordLeavesExistingFileAlone)
{
    for (const FailureCase& c : failure_cases()) {
        SCOPED_TRACE(c.label);
        cli::Scratch dir;
        cli::write_file(dir / "f.pfb", "precious\n", 0600);
        cli::write_file(dir / "other", "unrelated\n");
        const Tree before = cli::snapshot(dir.path());
        cli::Run run = from_stdin(c.stream, dir.path());
        run.fsize_limit = c.fsize_limit;
        cli::Result r = unpack(run);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(cli::snapshot(dir.path()), before);
        EXPECT_EQ(cli::mode_of(dir / "f.pfb"), 0600u);
    }
}

// The same failures after a complete record of the same name: its file is
// complete and stays so.
TEST(CliUnpack, FailingRecordLeavesEarlierRecordsFileAlone)
{
    const Sample s = tiny_font();
    ASSERT_LT(s.font.size() + 0u, std::size_t(small_fsize));
    ASSERT_GT(minimal().font.size() + 0u, std::size_t(small_fsize));
    for (const FailureCase& c : failure_cases()) {
        SCOPED_TRACE(c.label);
        cli::Scratch dir;
        cli::Run run = from_stdin(record("f.pfb", s.body) + c.stream, dir.path());
        run.fsize_limit = c.fsize_limit;
        cli::Result r = unpack(run);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, info("f.pfb", s.body.size()) + c.err);
        EXPECT_EQ(cli::snapshot(dir.path()), (Tree{{"f.pfb", s.font}}));
    }
}

// Records are read ahead and rebuilt side by side, but a failure is shown
// right after its own record's line, once every earlier record's file is
// complete, and nothing of the records after it is written.
TEST(CliUnpack, FailureAmidRecordsReadAhead)
{
    const Sample s = tiny_font();
    std::string before, before_err;
    Tree before_files;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "t" + std::to_string(i) + ".pfb";
        before += record(name, s.body);
        before_err += info(name, s.body.size());
        before_files[name] = s.font;
    }
    std::string after;
    for (int i = 0; i < 12; ++i)
        after += record("u" + std::to_string(i) + ".pfb", s.body);

    std::vector<FailureCase> cases = failure_cases();
    const std::string body = minimal().body;
    cases.push_back({"nothing can stand at /", record("/", body), 9,
                     info("", body.size()) + "qxfunpack: cannot rewrite outfile\n"});
    cases.push_back({"unsafe name", record("../f.pfb", body), 15,
                     info("../f.pfb", body.size()) + "qxfunpack: unsafe filename\n"});
    // From a file, a body past its end is found cut short, untaken.
    if (cli::address_space_limits_work)
        cases.push_back({"body beyond memory", "%!qxf 4294967295 f.pfb\n", 6,
                         info("f.pfb", 4294967295ul) + "qxfunpack: out of memory\n"});
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Records after a failure that is decided by the end of the stream
        // would change it; after any other they are simply never written.
        const bool self_contained = c.status == 5 || c.status >= 9;
        // A file is read at offsets, a pipe in order: both the same way.
        for (cli::StdinKind kind : {cli::StdinKind::file, cli::StdinKind::pipe}) {
            SCOPED_TRACE(kind == cli::StdinKind::pipe ? "from a pipe" : "from a file");
            cli::Scratch dir;
            cli::Run run =
                from_stdin(before + c.stream + (self_contained ? after : ""), dir.path());
            run.stdin_kind = kind;
            run.fsize_limit = c.fsize_limit;
            const bool untaken = c.status == 6 && kind == cli::StdinKind::file;
            if (c.status == 6)
                run.as_limit = 1LL << 30;
            cli::Result r = unpack(run);
            EXPECT_EQ(r.status, untaken ? 8 : c.status);
            EXPECT_EQ(r.err, before_err + (untaken ? info("f.pfb", 4294967295ul) +
                                                         "qxfunpack: EOF inside .qxf content\n"
                                                   : c.err));
            EXPECT_EQ(cli::snapshot(dir.path()), before_files);
        }
    }
}

// Many records far smaller than anything the reader holds at once, and one
// far larger than all of it: every font, in order.
TEST(CliUnpack, TinyAndHugeRecords)
{
    const Sample tiny = tiny_font();
    fixture::Font f = fixture::minimal_font();
    std::string padding;
    for (int i = 0; i < 300000; ++i)
        padding += "% padding line " + std::to_string(i) + " of a huge cleartext\n";
    f.cleartext.insert(f.cleartext.find('\n') + 1, padding);
    const Sample huge = sample(f, fixture::minimal_eexec_text(" -| ", false));
    ASSERT_GT(huge.body.size(), 8u << 20);

    std::string stream, err;
    Tree files;
    auto add = [&](const std::string& name, const Sample& s) {
        stream += record(name, s.body);
        err += info(name, s.body.size());
        files[name] = s.font;
    };
    for (int i = 0; i < 3000; ++i)
        add("r" + std::to_string(i) + ".pfb", tiny);
    add("huge.pfb", huge);
    for (int i = 0; i < 20; ++i)
        add("s" + std::to_string(i) + ".pfb", i % 2 ? tiny : minimal());
    cli::Scratch dir;
    cli::Result r = unpack(from_stdin(stream, dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(cli::snapshot(dir.path()) == files);
}

// Fonts written ahead hold a descriptor each until their turn: under a low
// limit on open files the run writes fewer ahead, or none, and every font
// still comes out, on every core the machine has.
TEST(CliUnpack, FewOpenFiles)
{
    const Sample tiny = tiny_font();
    std::string stream, err;
    Tree files;
    for (int i = 0; i < 400; ++i) {
        const std::string name = "f" + std::to_string(i) + ".pfb";
        stream += record(name, i % 3 ? tiny.body : minimal().body);
        err += info(name, (i % 3 ? tiny.body : minimal().body).size());
        files[name] = i % 3 ? tiny.font : minimal().font;
    }
    for (long long limit : {5, 16, 63, 64, 100}) {
        SCOPED_TRACE(limit);
        cli::Scratch dir;
        cli::Run run = from_stdin(stream, dir.path());
        run.nofile_limit = limit;
        cli::Result r = unpack(run);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, err);
        EXPECT_TRUE(cli::snapshot(dir.path()) == files);
    }
}

// A font is written as soon as its record has arrived, while the writer of
// the pipe still holds back the next one: also on one core, where records
// that were read whole are rebuilt together.
void slow_pipe_case(int cores)
{
    SCOPED_TRACE(std::to_string(cores) + " cores");
    const Sample a = minimal();
    const Sample b = rd_font();
    cli::Scratch dir;
    cli::Scratch logs;
    const std::string err_path = logs / "stderr";
    cpu_set_t cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    cli::first_cores(cores, &cpus);
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || dup2(err, 2) < 0 || sched_setaffinity(0, sizeof cpus, &cpus) != 0)
            _exit(126);
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        if (chdir(dir.path().c_str()) != 0)
            _exit(126);
        execl(QXFUNPACK_PATH, QXFUNPACK_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    auto send = [&](const std::string& bytes) {
        return write(in[1], bytes.data(), bytes.size()) == ssize_t(bytes.size());
    };
    auto arrives = [&](const std::string& name, const std::string& font) {
        for (int i = 0; i < 3000; ++i) {
            if (cli::read_file(dir / name) == font)
                return true;
            usleep(10000);
        }
        return false;
    };
    EXPECT_TRUE(send(record("a.pfb", a.body)));
    EXPECT_TRUE(arrives("a.pfb", a.font)) << "a.pfb was not written while the pipe stalled";
    // Half a record: the first stays written, the second waits for its
    // rest, and its line already says which record that is.
    const std::string second = record("b.pfb", b.body);
    EXPECT_TRUE(send(second.substr(0, second.size() / 2)));
    const std::string lines = info("a.pfb", a.body.size()) + info("b.pfb", b.body.size());
    for (int i = 0; i < 3000 && cli::read_file(err_path) != lines; ++i)
        usleep(10000);
    EXPECT_EQ(cli::read_file(err_path), lines);
    EXPECT_EQ(cli::list_dir(dir.path()), std::vector<std::string>{"a.pfb"});
    EXPECT_TRUE(send(second.substr(second.size() / 2)));
    EXPECT_TRUE(arrives("b.pfb", b.font));
    close(in[1]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(cli::snapshot(dir.path()), (Tree{{"a.pfb", a.font}, {"b.pfb", b.font}}));
    EXPECT_EQ(cli::read_file(err_path), lines);
}

TEST(CliUnpack, SlowPipeGetsEachFontAtOnce)
{
    for (int cores : {1, 2})
        slow_pipe_case(cores);
}

// A script that reads on from the same standard input after qxfunpack
// finds the stream read to its end, however the program read it.
TEST(CliUnpack, SharedInputIsReadToItsEnd)
{
    const Sample s = minimal();
    cli::Scratch dir;
    cli::Run run = from_stdin(record("a.pfb", s.body) + record("b.pfb", s.body), dir.path());
    run.args = {"-c", std::string(QXFUNPACK_PATH) + " && cat"};
    cli::Result r = cli::run("/bin/sh", run);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(cli::snapshot(dir.path()), (Tree{{"a.pfb", s.font}, {"b.pfb", s.font}}));
}

TEST(CliUnpack, EmptyInput)
{
    cli::Scratch dir;
    cli::Result r = unpack(from_stdin("", dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(cli::list_dir(dir.path()).empty());
}

// A font in fixed form survives qxfpack and qxfunpack unchanged.
TEST(CliUnpack, FixedFormFontComesBackByteForByte)
{
    for (const Sample& s : {minimal(), rd_font()}) {
        cli::Scratch packed;
        cli::Scratch dir;
        cli::write_file(packed / "font.pfb", s.font);
        cli::Run p;
        p.cwd = packed.path();
        p.args = {"font.pfb"};
        cli::Result rec = pack(p);
        ASSERT_EQ(rec.status, 0) << rec.err;
        EXPECT_EQ(rec.out, record("font.pfb", s.body));

        cli::Result r = unpack(from_stdin(rec.out, dir.path()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, info("font.pfb", s.body.size()));
        EXPECT_EQ(cli::snapshot(dir.path()), (Tree{{"font.pfb", s.font}}));
    }
}

// A -| font with count charstrings of random lengths, a few long ones among
// them: its body holds them in plain form, which the unpacker encrypts in
// the same pass as the eexec chain.
std::string many_charstrings_font(std::mt19937& random, int count, int padding)
{
    fixture::Font f = fixture::padded_font(padding);
    Bytes eexec = bytes(
        "dup /Private 8 dict dup begin\n"
        "/-|{string currentfile exch readstring pop}executeonly def\n"
        "/|-{noaccess def}executeonly def\n"
        "/|{noaccess put}executeonly def\n"
        "/lenIV 4 def\n"
        "/password 5839 def\n"
        "2 index /CharStrings " +
        std::to_string(count) + " dict dup begin\n");
    for (int i = 0; i < count; ++i) {
        std::size_t length = random() % 16 == 0 ? 500 + random() % 3000 : random() % 200;
        Bytes program(length);
        for (auto& b : program)
            b = std::uint8_t(random());
        fixture::append(eexec, fixture::charstring("/g" + std::to_string(i) + " ",
                                                   fixture::charstring_plain(program)));
    }
    fixture::append(eexec, "end\nend\nreadonly put\nnoaccess put\n");
    f.eexec_text = eexec;
    return text(fixture::pfb(f));
}

// Many fonts of uneven sizes and charstrings, packed in one list run, come
// back byte for byte on one core and on several: rebuilt side by side, the
// chains end at different times and the cipher's lanes change width while
// other fonts' charstrings are still being encrypted, whose state must
// carry across every change.
TEST(CliUnpack, ManyFontsOfUnevenSizesComeBackByteForByte)
{
    std::mt19937 random(39);
    cli::Scratch src;
    Tree fonts;
    std::string list;
    for (int i = 0; i < 64; ++i) {
        const std::string name = "f" + std::to_string(i) + ".pfb";
        fonts[name] = many_charstrings_font(random, 1 + int(random() % 80), int(random() % 40));
        cli::write_file(src / name, fonts[name]);
        list += name + "\n";
    }
    cli::Run p;
    p.cwd = src.path();
    p.args = {"--files-from", "-"};
    p.stdin_kind = cli::StdinKind::file;
    p.stdin_bytes = list;
    const cli::Result stream = pack(p);
    ASSERT_EQ(stream.status, 0) << stream.err;
    for (int cores : {1, 2, 6}) {
        SCOPED_TRACE(std::to_string(cores) + " cores");
        cli::Scratch dir;
        cli::Run u = from_stdin(stream.out, dir.path());
        u.args = {"--quiet"};
        u.cores = cores;
        const cli::Result r = unpack(u);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(cli::snapshot(dir.path()) == fonts);
    }
}

std::vector<std::pair<int, std::string>> blocks_of(const std::string& pfb)
{
    std::vector<std::pair<int, std::string>> blocks;
    std::size_t pos = 0;
    while (pos + 2 <= pfb.size() && (unsigned char)pfb[pos] == 128) {
        int type = (unsigned char)pfb[pos + 1];
        if (type == 3) {
            blocks.push_back({3, pfb.substr(pos + 2)});
            break;
        }
        if (pos + 6 > pfb.size())
            break;
        std::size_t len = 0;
        for (int i = 3; i >= 0; --i)
            len = len << 8 | (unsigned char)pfb[pos + 2 + i];
        blocks.push_back({type, pfb.substr(pos + 6, len)});
        pos += 6 + len;
    }
    return blocks;
}

// A font with every piece of framing varied, packed and unpacked: the
// framing comes back in fixed form around the same content.
TEST(CliUnpack, RebuiltBlocks)
{
    fixture::Font f = fixture::minimal_font();
    f.cleartext += "\r\n\t";
    f.eexec_switch = "currentfile\r\neexec\r\n";
    f.lead = {0x9a, 0x3c, 0xf0, 0x11};
    f.closing = "\n\ndup /FontName get exch definefont pop\r\nmark currentfile closefile\r\n";
    f.trailer = bytes("\n" + fixture::standard_trailer() + "{restore}if\n");

    cli::Scratch dir;
    cli::write_file(dir / "in.pfb", text(fixture::pfb(f)));
    cli::Run p;
    p.cwd = dir.path();
    p.args = {"in.pfb"};
    cli::Result rec = pack(p);
    ASSERT_EQ(rec.status, 0) << rec.err;
    // The record names in.pfb, so unpacking it elsewhere makes out/in.pfb.
    mkdir((dir / "out").c_str(), 0755);
    cli::Result r = unpack(from_stdin(rec.out, dir / "out"));
    ASSERT_EQ(r.status, 0) << r.err;

    std::string clear = fixture::minimal_font().cleartext;
    clear.pop_back();
    const auto blocks = blocks_of(cli::read_file(dir / "out/in.pfb").value_or(""));
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].first, 1);
    EXPECT_EQ(blocks[0].second, clear + "\ncurrentfile eexec\n");
    EXPECT_EQ(blocks[1].first, 2);
    EXPECT_EQ(
        text(fixture::decrypt(bytes(blocks[1].second), fixture::eexec_key)),
        text(fixture::cat(Bytes{0, 0, 0, 0}, f.eexec_text,
                          "dup/FontName get exch definefont pop\nmark currentfile closefile\n")));
    EXPECT_EQ(blocks[2], (std::pair<int, std::string>{1, fixture::standard_trailer()}));
    EXPECT_EQ(blocks[3], (std::pair<int, std::string>{3, ""}));
}

TEST(CliUnpack, TwoRecordsBackToBack)
{
    const Sample a = minimal();
    const Sample b = rd_font();
    cli::Scratch dir;
    cli::Result r =
        unpack(from_stdin(record("a.pfb", a.body) + record("b.pfb", b.body), dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, info("a.pfb", a.body.size()) + info("b.pfb", b.body.size()));
    EXPECT_EQ(cli::snapshot(dir.path()), (Tree{{"a.pfb", a.font}, {"b.pfb", b.font}}));
}

// The header reading rules: how the length may be written, what separates
// it from the name, and what ends the name.
TEST(CliUnpack, HeaderSpellings)
{
    const Sample s = minimal();
    const std::string n = std::to_string(s.body.size());
    struct Case {
        const char* label;
        std::string header;
        std::string name;
        std::string shown = name;  // in the informational line
    };
    const std::vector<Case> cases = {
        {"plain", "%!qxf " + n + " f.pfb\n", "f.pfb"},
        {"plus sign", "%!qxf +" + n + " f.pfb\n", "f.pfb"},
        {"leading zeros", "%!qxf 000" + n + " f.pfb\n", "f.pfb"},
        {"whitespace before the length", "%!qxf \t\n " + n + " f.pfb\n", "f.pfb"},
        {"whitespace runs after the length", "%!qxf " + n + " \t\n\v\f\r\n  f.pfb\n", "f.pfb"},
        {"name right after the length", "%!qxf " + n + "f.pfb\n", "f.pfb"},
        {"name ended by NUL", "%!qxf " + n + " f.pfb" + std::string(1, '\0'), "f.pfb"},
        {"CR before LF stays in the name", "%!qxf " + n + " f.pfb\r\n", "f.pfb\r", "f.pfb\\015"},
        {"name with spaces and a conversion", "%!qxf " + n + " a %s b\n", "a %s b"},
        {"name of 79 bytes", "%!qxf " + n + " " + std::string(79, 'n') + "\n",
         std::string(79, 'n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cli::Scratch dir;
        cli::Result r = unpack(from_stdin(c.header + s.body, dir.path()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, info(c.shown, s.body.size()));
        EXPECT_EQ(cli::snapshot(dir.path()), (Tree{{c.name, s.font}}));
    }
}

// The length is read into 32 bits: "-" negates modulo 2^32, anything larger
// saturates. The informational line shows the value read, before the body
// is even allocated. From a file, a length past its end is a body cut
// short, found before any room is taken for it. From a pipe, where the
// address space can be limited the allocation fails; elsewhere it may
// succeed and the short body is what fails.
TEST(CliUnpack, LengthsBeyondTheBody)
{
    const bool limited = cli::address_space_limits_work;
    const std::string cut = "qxfunpack: EOF inside .qxf content\n";
    const int huge_status = limited ? 6 : 8;
    const std::string huge = limited ? "qxfunpack: out of memory\n" : cut;
    struct Case {
        const char* length;
        unsigned long value;
        int status;  // from a pipe; from a file, 8 unless it is 10
        std::string message;
    };
    const std::vector<Case> cases = {
        {"4294967295", 4294967295ul, huge_status, huge},
        {"-1", 4294967295ul, huge_status, huge},
        {"4294967296", 4294967295ul, huge_status, huge},
        {"99999999999999999999999", 4294967295ul, huge_status, huge},
        {"-99999999999", 4294967295ul, huge_status, huge},
        {"2147483648", 2147483648ul, huge_status, huge},
        {"60000000", 60000000ul, 8, cut},
        {"-4294967295", 1, 10, "qxfunpack: incomplete plain part\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        for (cli::StdinKind kind : {cli::StdinKind::file, cli::StdinKind::pipe}) {
            const bool pipe = kind == cli::StdinKind::pipe;
            SCOPED_TRACE(pipe ? "from a pipe" : "from a file");
            // Without a limit each allocation from a pipe is real and, under
            // a sanitizer, costs seconds: one of them is enough there.
            if (pipe && !limited && c.status == huge_status && &c != &cases[0])
                continue;
            cli::Scratch dir;
            cli::Run run =
                from_stdin(std::string("%!qxf ") + c.length + " f.pfb\nx", dir.path());
            run.stdin_kind = kind;
            // Far below any of these lengths, far above what the program
            // needs: from a file, nothing near the length is ever taken.
            if (limited)
                run.as_limit = 1LL << 30;
            cli::Result r = unpack(run);
            const bool rebuilt = c.status == 10;
            EXPECT_EQ(r.status, pipe || rebuilt ? c.status : 8);
            EXPECT_EQ(r.err, info("f.pfb", c.value) + (pipe || rebuilt ? c.message : cut));
            EXPECT_TRUE(cli::list_dir(dir.path()).empty());
            if (!pipe) {
                EXPECT_EQ(r.file_left, 0);
                if (!cli::sanitized) {
                    EXPECT_LT(r.max_rss_kib, 16 * 1024);
                }
            }
        }
    }
}

TEST(CliUnpack, OperandRules)
{
    const Sample a = minimal();
    const Sample b = rd_font();
    const std::string stream_a = record("a.pfb", a.body);
    const std::string stream_b = record("b.pfb", b.body);
    const std::string err_a = info("a.pfb", a.body.size());
    const std::string err_b = info("b.pfb", b.body.size());
    struct Case {
        const char* label;
        std::vector<std::string> args;
        Tree written;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"no operand reads the pipe", {}, {{"a.pfb", a.font}}, err_a},
        {"one operand is the input", {"in.qxf"}, {{"b.pfb", b.font}}, err_b},
        {"'-' is a file name", {"-"}, {{"b.pfb", b.font}}, err_b},
        {"two operands do nothing", {"in.qxf", "-"}, {}, ""},
        {"two operands that name nothing", {"x", "y"}, {}, ""},
        {"three operands read the pipe", {"in.qxf", "-", "x"}, {{"a.pfb", a.font}}, err_a},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cli::Scratch dir;
        cli::write_file(dir / "in.qxf", stream_b);
        cli::write_file(dir / "-", stream_b);
        Tree expected = cli::snapshot(dir.path());
        expected.insert(c.written.begin(), c.written.end());
        cli::Run run;
        run.cwd = dir.path();
        run.args = c.args;
        run.stdin_kind = cli::StdinKind::pipe;
        run.stdin_bytes = stream_a;
        cli::Result r = unpack(run);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(cli::snapshot(dir.path()), expected);
        // Exactly two operands: not even standard input is touched.
        if (c.args.size() == 2) {
            EXPECT_EQ(r.pipe_left, stream_a);
        }
    }
}

TEST(CliUnpack, InputThatCannotBeRead)
{
    cli::Scratch dir;
    mkdir((dir / "d").c_str(), 0755);
    for (std::string operand : {"missing.qxf", "no dir/%s%n"}) {
        SCOPED_TRACE(operand);
        cli::Run run = from_stdin(record("a.pfb", minimal().body), dir.path());
        run.args = {operand};
        cli::Result r = unpack(run);
        EXPECT_EQ(r.status, 13);
        EXPECT_EQ(r.err, "qxfunpack: cannot fopen(): " + operand + "\n");
    }
    // A directory opens but cannot be read: an error at a record boundary.
    cli::Run by_operand;
    by_operand.cwd = dir.path();
    by_operand.args = {"d"};
    cli::Run by_stdin;
    by_stdin.cwd = dir.path();
    by_stdin.stdin_kind = cli::StdinKind::path;
    by_stdin.stdin_path = dir / "d";
    for (const cli::Run& run : {by_operand, by_stdin}) {
        cli::Result r = unpack(run);
        EXPECT_EQ(r.status, 7);
        EXPECT_EQ(r.err, "error reading\n");
    }
    EXPECT_EQ(cli::list_dir(dir.path()), std::vector<std::string>{"d"});
}

// Names are written below the working directory only: leading slashes
// are dropped, a ".." component is refused before the body is even read,
// and what was planted at every path such a name could reach stays as it
// was. Other dots are ordinary name bytes.
TEST(CliUnpack, NamesStayBelowTheWorkingDirectory)
{
    const Sample s = minimal();
    const std::string unsafe = "qxfunpack: unsafe filename\n";
    const std::string cannot = "qxfunpack: cannot rewrite outfile\n";
    struct Case {
        std::string name;
        int status;
        std::string written;  // the path under work/, for status 0
    };
    const std::vector<Case> cases = {
        {"/a.pfb", 0, "a.pfb"},
        {"///sub/a.pfb", 0, "sub/a.pfb"},
        {"..a.pfb", 0, "..a.pfb"},
        {"a..pfb", 0, "a..pfb"},
        {"sub/.../x.pfb", 0, "sub/.../x.pfb"},
        {"./c.pfb", 0, "c.pfb"},
        {"/nodir/a.pfb", 0, "nodir/a.pfb"},
        {"/", 9, ""},
        {"../a.pfb", 15, ""},
        {"sub/../../a.pfb", 15, ""},
        {"sub/../a.pfb", 15, ""},
        {"sub/..", 15, ""},
        {"..", 15, ""},
        {"/../a.pfb", 15, ""},
        {"sub//..//a.pfb", 15, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // root/ holds the working directory work/; every file a ".." name
        // could reach is planted with contents of its own.
        cli::Scratch root;
        mkdir((root / "work").c_str(), 0755);
        mkdir((root / "work/sub").c_str(), 0755);
        mkdir((root / "work/sub/...").c_str(), 0755);
        for (const char* planted : {"a.pfb", "work/a.pfb", "work/sub/a.pfb", "work/c.pfb"})
            cli::write_file(root / planted, std::string("planted ") + planted + "\n");
        Tree expected = cli::snapshot(root.path());
        if (c.status == 0) {
            expected["work/" + c.written] = s.font;
            for (std::size_t slash = c.written.find('/'); slash != std::string::npos;
                 slash = c.written.find('/', slash + 1))
                expected["work/" + c.written.substr(0, slash)] = "<dir>";
        }

        cli::Result r = unpack(from_stdin(record(c.name, s.body), root / "work"));
        EXPECT_EQ(r.status, c.status);
        std::string shown = c.name;
        shown.erase(0, shown.find_first_not_of('/'));
        std::string message = c.status == 15 ? unsafe : c.status == 9 ? cannot : "";
        EXPECT_EQ(r.err, info(shown, s.body.size()) + message);
        EXPECT_EQ(cli::snapshot(root.path()), expected);
    }
}

// A refused name is refused before its body is allocated or read, and
// after the files of earlier records are complete.
TEST(CliUnpack, UnsafeNameIsRefusedFirst)
{
    const Sample s = minimal();
    const std::string unsafe = "qxfunpack: unsafe filename\n";
    struct Case {
        const char* label;
        std::string stream;
        std::string err;
        Tree written;
    };
    const std::vector<Case> cases = {
        {"body too short as well", "%!qxf 500 ../a.pfb\nshort", info("../a.pfb", 500) + unsafe,
         {}},
        {"length beyond memory as well", "%!qxf 4294967295 ../a.pfb\n",
         info("../a.pfb", 4294967295ul) + unsafe, {}},
        {"after a good record", record("a.pfb", s.body) + record("../a.pfb", s.body),
         info("a.pfb", s.body.size()) + info("../a.pfb", s.body.size()) + unsafe,
         {{"a.pfb", s.font}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cli::Scratch dir;
        cli::Run run = from_stdin(c.stream, dir.path());
        if (cli::address_space_limits_work)
            run.as_limit = 1LL << 30;
        cli::Result r = unpack(run);
        EXPECT_EQ(r.status, 15);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(cli::snapshot(dir.path()), c.written);
    }
}

// Control bytes in a name are shown escaped on the terminal; the file is
// created under the name's own bytes.
TEST(CliUnpack, ControlBytesInNamesAreShownEscaped)
{
    const Sample s = minimal();
    const std::string name = "a\033[2Jb\007c\td\re\177f.pfb";
    cli::Scratch dir;
    cli::Result r = unpack(from_stdin(record(name, s.body), dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, info("a\\033[2Jb\\007c\\011d\\015e\\177f.pfb", s.body.size()));
    EXPECT_EQ(cli::snapshot(dir.path()), (Tree{{name, s.font}}));
}

// A successful record replaces what stood at its name with a new file: a
// symbolic link is replaced rather than followed, and the mode is that of
// any new file, not the old one's.
TEST(CliUnpack, SuccessReplacesTheName)
{
    const Sample s = minimal();
    struct Case {
        const char* label;
        mode_t umask_value;
        bool symlink;
        mode_t mode;
    };
    const std::vector<Case> cases = {
        {"file, umask 022", 022, false, 0644},
        {"file, umask 0", 0, false, 0666},
        {"file, umask 027", 027, false, 0640},
        {"symlink, umask 077", 077, true, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cli::Scratch dir;
        cli::write_file(dir / "target", "link target\n", 0755);
        if (c.symlink)
            ASSERT_EQ(symlink("target", (dir / "f.pfb").c_str()), 0);
        else
            cli::write_file(dir / "f.pfb", "old contents\n", 0755);
        cli::Run run = from_stdin(record("f.pfb", s.body), dir.path());
        run.umask_value = c.umask_value;
        cli::Result r = unpack(run);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(cli::snapshot(dir.path()),
                  (Tree{{"f.pfb", s.font}, {"target", "link target\n"}}));
        EXPECT_TRUE(cli::is_regular(dir / "f.pfb"));
        EXPECT_EQ(cli::mode_of(dir / "f.pfb"), c.mode);
        EXPECT_EQ(cli::mode_of(dir / "target"), 0755u);
    }
}

// Nothing can be created at the name: status 9, and what was there stays.
TEST(CliUnpack, CannotRewriteOutfile)
{
    const Sample s = minimal();
    struct Case {
        const char* label;
        std::string name;
        Tree tree;  // what stands in the directory before and after
    };
    const std::vector<Case> cases = {
        {"a file stands where the directory should be", "file/f.pfb", {{"file", "x"}}},
        {"an empty directory at the name", "f.pfb", {{"f.pfb", "<dir>"}}},
        {"a directory with contents at the name",
         "f.pfb",
         {{"f.pfb", "<dir>"}, {"f.pfb/inner", "kept\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cli::Scratch dir;
        for (const auto& [name, content] : c.tree) {
            if (content == "<dir>")
                mkdir((dir / name).c_str(), 0755);
            else
                cli::write_file(dir / name, content);
        }
        ASSERT_EQ(cli::snapshot(dir.path()), c.tree);
        cli::Result r = unpack(from_stdin(record(c.name, s.body), dir.path()));
        EXPECT_EQ(r.status, 9);
        EXPECT_EQ(r.err, info(c.name, s.body.size()) + "qxfunpack: cannot rewrite outfile\n");
        EXPECT_EQ(cli::snapshot(dir.path()), c.tree);
    }
}

TEST(CliUnpack, PlainPartOfExactly32Bytes)
{
    const std::string body = std::string(32, 'p') + "\ne\n/x 1 def\n";
    cli::Scratch dir;
    cli::Result r = unpack(from_stdin(record("f.pfb", body), dir.path()));
    EXPECT_EQ(r.status, 0);
    const auto blocks = blocks_of(cli::read_file(dir / "f.pfb").value_or(""));
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].second, std::string(32, 'p') + "\ncurrentfile eexec\n");
}

// The folders of a record's path are made as tar makes them: only for a
// record that is read and rebuilt, each missing prefix with 0777 less the
// umask, a folder at a prefix used, and anything else there (a file, a
// symbolic link) left as it is.
TEST(CliUnpack, FoldersMadeAsTarMakesThem)
{
    const Sample s = minimal();
    const Sample big = big_font();
    const std::string cannot = "qxfunpack: cannot rewrite outfile\n";
    struct Case {
        const char* label;
        std::vector<std::string> names;  // one record each
        Tree before;                     // "<dir>", "->target" or contents
        int status;
        Tree made;  // what is added to before
        std::string body = "";  // the records' body when not the sample's
        long long fsize_limit = -1;
        std::string message = "";
    };
    const std::vector<Case> cases = {
        {"deep", {"a/b/c/d/f.pfb"}, {}, 0,
         {{"a", "<dir>"}, {"a/b", "<dir>"}, {"a/b/c", "<dir>"}, {"a/b/c/d", "<dir>"},
          {"a/b/c/d/f.pfb", s.font}}},
        {"repeated folders", {"a/x.pfb", "a/b/y.pfb", "a/z.pfb", "a/b/w.pfb"}, {}, 0,
         {{"a", "<dir>"}, {"a/b", "<dir>"}, {"a/x.pfb", s.font}, {"a/b/y.pfb", s.font},
          {"a/z.pfb", s.font}, {"a/b/w.pfb", s.font}}},
        {"doubled slashes", {"a//b/f.pfb"}, {}, 0,
         {{"a", "<dir>"}, {"a/b", "<dir>"}, {"a/b/f.pfb", s.font}}},
        {"dot components", {"./d/./x.pfb"}, {}, 0, {{"d", "<dir>"}, {"d/x.pfb", s.font}}},
        {"existing folders", {"a/b/f.pfb"}, {{"a", "<dir>"}, {"a/b", "<dir>"}}, 0,
         {{"a/b/f.pfb", s.font}}},
        {"a link to a folder", {"l/m/f.pfb"}, {{"real", "<dir>"}, {"l", "->real"}}, 9, {}},
        {"a file in the way at depth 1", {"x/y/f.pfb"}, {{"x", "file\n"}}, 9, {}},
        {"a file in the way at depth 2", {"a/x/f.pfb"}, {{"a", "<dir>"}, {"a/x", "file\n"}}, 9,
         {}},
        {"a file in the way at depth 3", {"a/b/x/f.pfb"}, {{"a", "<dir>"}, {"a/b", "<dir>"},
                                                         {"a/b/x", "file\n"}}, 9, {}},
        {"a dangling link", {"l/f.pfb"}, {{"l", "->missing"}}, 9, {}},
        {"a name ending in a slash", {"a/b/"}, {}, 9, {{"a", "<dir>"}, {"a/b", "<dir>"}}},
        {"a failing body", {"a/b/f.pfb"}, {}, 10, {}, plain_text + "\n/x 1 def\n", -1,
         "qxfunpack: incomplete plain part\n"},
        {"a failing write", {"a/b/f.pfb"}, {}, 11, {{"a", "<dir>"}, {"a/b", "<dir>"}}, big.body,
         small_fsize, "qxfunpack: error writing outfile\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cli::Scratch dir;
        for (const auto& [name, content] : c.before) {
            if (content == "<dir>") {
                mkdir((dir / name).c_str(), 0755);
            } else if (content.starts_with("->")) {
                EXPECT_EQ(symlink(content.substr(2).c_str(), (dir / name).c_str()), 0) << name;
            } else {
                cli::write_file(dir / name, content);
            }
        }
        ASSERT_EQ(cli::snapshot(dir.path()), c.before);
        const std::string body = c.body.empty() ? s.body : c.body;
        std::string stream, err;
        for (const std::string& name : c.names) {
            stream += record(name, body);
            err += info(name, body.size());
        }
        cli::Run run = from_stdin(stream, dir.path());
        run.fsize_limit = c.fsize_limit;
        cli::Result r = unpack(run);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, err + (c.status == 0 ? "" : c.message.empty() ? cannot : c.message));
        Tree expected = c.before;
        expected.insert(c.made.begin(), c.made.end());
        EXPECT_EQ(cli::snapshot(dir.path()), expected);
    }

    // Records refused before they are rebuilt make no folder.
    const std::pair<std::string, int> refused[] = {
        {"%!qxf 500 a/b/f.pfb\nshort", 8},
        {record("a/b/../f.pfb", s.body), 15},
        {record("a/b/f.pfb", plain_text + "\ne\n/a 3 -|xyz\n"), 12},
        {record("a/b/f.pfb", std::string(31, 'p') + "\ne\n"), 14},
    };
    for (const auto& [stream, status] : refused) {
        cli::Scratch dir;
        cli::Result r = unpack(from_stdin(stream, dir.path()));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(cli::snapshot(dir.path()), Tree{});
    }

    // Modes: 0777 less the umask; the font's 0666 less the umask.
    for (mode_t mask : {mode_t(022), mode_t(027), mode_t(0)}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        cli::Scratch dir;
        cli::Run run = from_stdin(record("a/b/f.pfb", s.body), dir.path());
        run.umask_value = mask;
        cli::Result r = unpack(run);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(cli::mode_of(dir / "a"), 0777u & ~mask);
        EXPECT_EQ(cli::mode_of(dir / "a/b"), 0777u & ~mask);
        EXPECT_EQ(cli::mode_of(dir / "a/b/f.pfb"), 0666u & ~mask);
    }
}

}  // namespace
