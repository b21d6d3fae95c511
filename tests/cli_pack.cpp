// SPDX-License-Identifier: MIT
// qxfpack as a user meets it: operands, standard streams, exit status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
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

const std::string bad_header = "qxfpack: bad block header -- maybe not a .pfb\n";
const std::string eof_within = "qxfpack: EOF within block\n";
const std::string no_switch = "qxfpack: `currentfile eexec' expected\n";
const std::string no_fontname = "qxfpack: `dup/FontName' expected\n";
const std::string too_short = "qxfpack: eexeced data too short\n";
const std::string bad_lead = "qxfpack: bad charstring lead\n";
const std::string too_long = "qxfpack: filename too long\n";
const std::string newline = "qxfpack: newline in filename\n";

cli::Result pack(cli::Run run)
{
    return cli::run(QXFPACK_PATH, run);
}

cli::Run from_stdin(const Bytes& input, const std::string& cwd)
{
    return cli::from_stdin(text(input), cwd);
}

// The first block of a font whose eexec block is the one under test.
Bytes plain_block()
{
    return block(1, bytes(fixture::minimal_font().cleartext + "currentfile eexec\n"));
}

Bytes with_eexec_block(const Bytes& eexec_data)
{
    return cat(plain_block(), block(2, eexec_data), end_block());
}

// The whole decrypted text after the lead bytes, closing lines included.
Bytes with_eexec_text(const std::string& eexec_text, Bytes lead = {0, 0, 0, 0})
{
    fixture::Font f = fixture::minimal_font();
    f.lead = lead;
    f.eexec_text = bytes(eexec_text);
    f.closing = "";
    return with_eexec_block(fixture::eexec_data(f));
}

// What the record of minimal_font() must hold, restated from its parts: the
// cleartext without its final LF, the marker, and the eexec text with its
// -| charstrings in plain form.
std::string minimal_body()
{
    std::string clear = fixture::minimal_font().cleartext;
    clear.pop_back();
    return clear + "\ne\n" + text(fixture::minimal_eexec_text(" -| ", false));
}

using cli::record;

struct FailureCase {
    const char* label;
    Bytes input;
    int status;
    std::string err;
};

std::vector<FailureCase> failure_cases()
{
    const Bytes font = fixture::pfb(fixture::minimal_font());
    const Bytes no_end(font.begin(), font.end() - 2);
    return {
        {"empty input", {}, 2, bad_header},
        {"lone marker byte", {128}, 2, bad_header},
        {"wrong marker", {127, 3}, 2, bad_header},
        {"header cut inside its length", {128, 1, 0, 0}, 2, bad_header},
        {"block type 0", cat(block_header(0, 0), end_block()), 2, bad_header},
        {"block type 4", cat(block_header(4, 0), end_block()), 2, bad_header},
        {"no end block", no_end, 2, bad_header},
        {"garbage where the end block belongs", cat(no_end, "x\x03"), 2, bad_header},
        {"length beyond the input", cat(block_header(1, 100), "short"), 2, eof_within},
        {"length + 6 wraps 32 bits", cat(block_header(1, 0xfffffffa), "abcdef"), 2, eof_within},
        {"largest length", cat(block_header(2, 0xffffffff), "abcdef"), 2, eof_within},
        {"cleartext without the switch", cat(block(1, bytes("%!PS\n/x 1 def\n")), end_block()), 15,
         no_switch},
        {"empty ASCII block", cat(block(1, {}), end_block()), 15, no_switch},
        {"form feed between the switch tokens",
         cat(block(1, bytes("%!PS-AdobeFont-1.0: X\ncurrentfile\feexec\n")), end_block()), 15,
         no_switch},
        {"trailer with form feed before its zeros",
         cat(plain_block(), block(1, bytes("\f" + fixture::standard_trailer())), end_block()), 15,
         no_switch},
        {"binary block of 31 bytes", with_eexec_block(Bytes(31, 0x55)), 18, too_short},
        {"eexec text without closefile",
         with_eexec_text("/x 1 def\ndup/FontName get exch definefont pop\n"), 16, no_fontname},
        {"eexec text without definefont", with_eexec_text("/x 1 def\nmark currentfile closefile\n"),
         17, no_fontname},
        {"extra pop between the closing lines",
         with_eexec_text("/x 1 def\ndup/FontName get exch definefont pop pop\n"
                         "mark currentfile closefile\n"),
         17, no_fontname},
        {"lead bytes decrypt to whitespace, nothing kept",
         with_eexec_text("dup/FontName get exch definefont pop\nmark currentfile closefile\n",
                         bytes("ab  ")),
         18, too_short},
        {"no SPACE after -|", with_eexec_text("/a 3 -|xyz\n" + fixture::minimal_font().closing), 12,
         bad_lead},
        {"charstring longer than the text",
         with_eexec_text("/a 50 -| xyz\n" + fixture::minimal_font().closing), 12, bad_lead},
    };
}

TEST(CliPack, EveryFailureRowLeavesStdoutEmpty)
{
    for (const FailureCase& c : failure_cases()) {
        SCOPED_TRACE(c.label);
        cli::Scratch dir;
        cli::Result r = pack(from_stdin(c.input, dir.path()));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(cli::list_dir(dir.path()).empty());
    }
}

TEST(CliPack, FontToRecord)
{
    cli::Scratch dir;
    cli::write_file(dir / "font.pfb", text(fixture::pfb(fixture::minimal_font())));
    cli::Run run;
    run.args = {"font.pfb"};
    run.cwd = dir.path();
    cli::Result r = pack(run);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, record("font.pfb", minimal_body()));
}

// The framing that real fonts vary (CR LF line ends, random lead bytes,
// spacing of the closing lines, a trailer after a line end with text after
// cleartomark) is dropped, so the record is that of the fixed form.
TEST(CliPack, VariedFramingGivesTheFixedFormRecord)
{
    fixture::Font f = fixture::minimal_font();
    f.cleartext += " \t\r\n";
    f.eexec_switch = "currentfile  eexec\r\n";
    f.lead = {0xd1, 0x07, 0x9e, 0x42};
    f.closing = "\r\ndup /FontName get exch definefont pop\r\nmark currentfile closefile\r\n";
    f.trailer = bytes("\r\n" + fixture::standard_trailer() + "{restore}if\n");
    cli::Scratch dir;
    cli::Result r = pack(from_stdin(fixture::pfb(f), dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, record("(stdin).pfb", minimal_body()));
}

TEST(CliPack, RdCharstringsStayEncrypted)
{
    fixture::Font f = fixture::minimal_font();
    f.eexec_text = fixture::minimal_eexec_text(" RD ", true);
    std::string clear = f.cleartext;
    clear.pop_back();
    cli::Scratch dir;
    cli::Result r = pack(from_stdin(fixture::pfb(f), dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, record("(stdin).pfb", clear + "\ne\n" + text(f.eexec_text)));
}

TEST(CliPack, EndBlockAloneIsAnEmptyRecord)
{
    for (const Bytes& input : {Bytes{128, 3}, cat(Bytes{128, 3}, "anything after it")}) {
        cli::Scratch dir;
        cli::Result r = pack(from_stdin(input, dir.path()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "%!qxf 0 (stdin).pfb\n");
    }
}

// One operand is the input and the record's name, byte for byte; none, or
// two and more, mean standard input and the name "(stdin).pfb".
TEST(CliPack, OperandRules)
{
    const std::string font = text(fixture::pfb(fixture::minimal_font()));
    const std::string end_only = "\x80\x03";
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"no operand", {}, record("(stdin).pfb", minimal_body())},
        {"one operand", {"a.pfb"}, "%!qxf 0 a.pfb\n"},
        {"'-' is a file name", {"-"}, "%!qxf 0 -\n"},
        {"a path with spaces and a conversion",
         {"./sub dir/%s %d.pfb"},
         "%!qxf 0 ./sub dir/%s %d.pfb\n"},
        {"leading space kept", {" a.pfb"}, "%!qxf 0  a.pfb\n"},
        {"two operands that name files", {"a.pfb", "-"}, record("(stdin).pfb", minimal_body())},
        {"three operands", {"a.pfb", "-", " a.pfb"}, record("(stdin).pfb", minimal_body())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cli::Scratch dir;
        for (const char* name : {"a.pfb", "-", " a.pfb"})
            cli::write_file(dir / name, end_only);
        mkdir((dir / "sub dir").c_str(), 0755);
        cli::write_file(dir / "sub dir/%s %d.pfb", end_only);
        cli::Run run = from_stdin(bytes(font), dir.path());
        run.args = c.args;
        cli::Result r = pack(run);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(CliPack, OperandThatCannotBeOpened)
{
    // A directory opens, but it is no font, whatever size the file system
    // reports for it.
    for (std::string operand : {"missing.pfb", "-", "no dir/%s%n.pfb", "", "sub", ".", "/"}) {
        SCOPED_TRACE(operand);
        cli::Scratch dir;
        mkdir((dir / "sub").c_str(), 0755);
        cli::Run run = from_stdin(fixture::pfb(fixture::minimal_font()), dir.path());
        run.args = {operand};
        cli::Result r = pack(run);
        EXPECT_EQ(r.status, 13);
        EXPECT_EQ(r.err, "qxfpack: cannot fopen(): " + operand + "\n");
        EXPECT_EQ(r.out, "");
    }
}

// A directory on standard input cannot be read.
TEST(CliPack, DirectoryOnStdin)
{
    cli::Scratch dir;
    cli::Run run;
    run.cwd = dir.path();
    run.stdin_kind = cli::StdinKind::path;
    run.stdin_path = dir.path();
    cli::Result r = pack(run);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "qxfpack: unexpected EOF\n");
    EXPECT_EQ(r.out, "");
}

// A pipe cannot be measured: refused before a single byte is taken from it.
TEST(CliPack, PipeIsRefusedUnread)
{
    const std::string font = text(fixture::pfb(fixture::minimal_font()));
    cli::Scratch dir;
    cli::Run run;
    run.cwd = dir.path();
    run.stdin_kind = cli::StdinKind::pipe;
    run.stdin_bytes = font;
    cli::Result r = pack(run);
    EXPECT_EQ(r.status, 16);
    EXPECT_EQ(r.err, "qxfpack: fseek 1 failed -- input must be seekable\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.pipe_left, font);
}

// The record is complete in the stream buffer when main returns, so only a
// flush shows the failure; both a full record and a bare header must report.
TEST(CliPack, StdoutOnDevFull)
{
    for (const Bytes& input : {fixture::pfb(fixture::minimal_font()), Bytes{128, 3}}) {
        cli::Scratch dir;
        cli::Run run = from_stdin(input, dir.path());
        run.stdout_full = true;
        cli::Result r = pack(run);
        EXPECT_EQ(r.status, 14);
        EXPECT_EQ(r.err, "error writing\n");
    }
}

TEST(CliPack, InputTooLargeForMemory)
{
    if (!cli::address_space_limits_work)
        GTEST_SKIP() << "address space limits do not work under a sanitizer";
    cli::Scratch dir;
    // Sparse: costs no disk, but the packer must hold all of it, since its
    // first block holds the rest.
    const off_t size = off_t(2) << 30;
    cli::write_file(dir / "huge.pfb", text(fixture::block_header(1, std::uint32_t(size - 6))));
    ASSERT_EQ(truncate((dir / "huge.pfb").c_str(), size), 0);
    cli::Run run;
    run.cwd = dir.path();
    run.args = {"huge.pfb"};
    run.as_limit = 512LL << 20;
    cli::Result r = pack(run);
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, "qxfpack: out of memory\n");
    EXPECT_EQ(r.out, "");
}

// sysfs attributes claim a size of a page but hold a few bytes: the read
// falls short of the measured size, here already within the first block
// header, which is read first.
TEST(CliPack, InputShorterThanItsSize)
{
    const std::string path = "/sys/kernel/mm/transparent_hugepage/use_zero_page";
    struct stat st;
    std::optional<std::string> content = cli::read_file(path);
    if (stat(path.c_str(), &st) != 0 || !content || std::size_t(st.st_size) <= content->size() ||
        content->size() >= 6)
        GTEST_SKIP() << path << " is not a sysfs file larger than its content of a few bytes here";
    cli::Scratch dir;
    cli::Run run;
    run.cwd = dir.path();
    run.args = {path};
    cli::Result r = pack(run);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "qxfpack: unexpected EOF\n");
    EXPECT_EQ(r.out, "");
}

// Only a name that a reader takes back is written into a record: fewer than
// 80 bytes and no LF. The check comes after the font's own and before any
// output.
TEST(CliPack, NameThatNoReaderTakesBack)
{
    const std::string font = text(fixture::pfb(fixture::minimal_font()));
    const std::string n79 = std::string(75, 'n') + ".pfb";
    const std::string n80 = std::string(76, 'n') + ".pfb";
    struct Case {
        const char* label;
        std::string name;
        std::string font;
        int status;
        std::string err;
        bool stdout_full = false;
    };
    const std::vector<Case> cases = {
        {"79 bytes", n79, font, 0, ""},
        {"80 bytes", n80, font, 19, too_long},
        {"a name in a folder, 80 bytes in all", "d/" + n80.substr(2), font, 19, too_long},
        {"an LF", "a\nb.pfb", font, 20, newline},
        {"an LF at the end", "a.pfb\n", font, 20, newline},
        {"80 bytes with an LF: the length first", std::string(40, 'n') + "\n" + n80.substr(41),
         font, 19, too_long},
        {"80 bytes, a font that fails anyway", n80, "not a font", 2, bad_header},
        {"an LF, a font that fails anyway", "a\nb.pfb",
         text(cat(block(1, bytes("%!PS\n")), end_block())), 15, no_switch},
        {"80 bytes onto a full standard output", n80, font, 19, too_long, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cli::Scratch dir;
        cli::make_parents(dir / c.name);
        cli::write_file(dir / c.name, c.font);
        cli::Run run;
        run.cwd = dir.path();
        run.args = {c.name};
        run.stdout_full = c.stdout_full;
        cli::Result r = pack(run);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.status != 0) {
            EXPECT_EQ(r.out, "");
            continue;
        }
        // The longest name comes back through the unpacker.
        cli::Scratch out;
        cli::Result u = cli::run(QXFUNPACK_PATH, cli::from_stdin(r.out, out.path()));
        EXPECT_EQ(u.status, 0) << u.err;
        EXPECT_EQ(cli::list_dir(out.path()), std::vector<std::string>{c.name});
    }
}

// A name with a ".." component, as a reader takes it back (without the
// whitespace before it and its leading slashes), is refused with status 23:
// qxfunpack refuses every record under such a name with status 15. The
// check follows the font's own and the name's length and line feed, and
// agrees with the reader's on every name: each row also feeds the reader a
// record under the name.
TEST(CliPack, NameWithADotDotComponent)
{
    const std::string font = text(fixture::pfb(fixture::minimal_font()));
    const std::string unsafe = "qxfpack: unsafe filename\n";
    const std::string root_marker = "<root>";  // the scratch folder above work/
    const std::string n76 = std::string(72, 'n') + ".pfb";
    struct Case {
        const char* label;
        std::string name;
        std::string font;
        int status;
        std::string err;
        int reader_status;  // of qxfunpack on a record of that name; -1: none
    };
    const std::vector<Case> cases = {
        {"leading", "../a.pfb", font, 23, unsafe, 15},
        {"in the middle", "sub/../a.pfb", font, 23, unsafe, 15},
        {"in the middle, among doubled slashes", "sub//..//a.pfb", font, 23, unsafe, 15},
        {"last, which names a folder", "sub/..", font, 13, "qxfpack: cannot fopen(): sub/..\n",
         15},
        {"as a whole, which names a folder", "..", font, 13, "qxfpack: cannot fopen(): ..\n", 15},
        {"after the leading slash", "/.." + root_marker + "/work/a.pfb", font, 23, unsafe, 15},
        {"in an absolute name", root_marker + "/work/sub/../a.pfb", font, 23, unsafe, 15},
        {"after whitespace that a reader skips", " ../a.pfb", font, 23, unsafe, 15},
        {"a font that fails anyway", "../a.pfb", "not a font", 2, bad_header, 15},
        {"79 bytes", "../" + n76, font, 23, unsafe, 15},
        {"80 bytes: the length first", "../x" + n76, font, 19, too_long, 5},
        {"an LF as well: the LF first", "../a\nb.pfb", font, 20, newline, -1},
        {"dots leading a name", "..a.pfb", font, 0, "", 0},
        {"dots inside a name", "a..pfb", font, 0, "", 0},
        {"three dots", "sub/.../a.pfb", font, 0, "", 0},
        {"dots leading a folder", "sub/..a/b.pfb", font, 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cli::Scratch root;
        const std::string work = root / "work";
        std::string name = c.name;
        if (std::size_t at = name.find(root_marker); at != std::string::npos)
            name.replace(at, root_marker.size(), root.path());
        const std::string path = name.starts_with("/") ? name : work + "/" + name;
        // A name ending in ".." names a folder; the rest a font.
        const bool folder = name.ends_with("..");
        cli::make_parents(folder ? path + "/x" : path);
        if (!folder)
            cli::write_file(path, c.font);
        cli::Run run;
        run.cwd = work;
        run.args = {name};
        cli::Result r = pack(run);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.status != 0) {
            EXPECT_EQ(r.out, "");
        }
        if (c.reader_status < 0)
            continue;
        // The same name in a list: the same record, or the same reason on
        // the font's line and the closing count.
        cli::Run listed = run;
        listed.args = {"--files-from", "-"};
        listed.stdin_kind = cli::StdinKind::file;
        listed.stdin_bytes = name + "\n";
        cli::Result l = pack(listed);
        EXPECT_EQ(l.out, r.out);
        if (c.status == 0) {
            EXPECT_EQ(l.status, 0);
            EXPECT_EQ(l.err, "");
        } else {
            std::string reason = c.err.substr(9, c.err.size() - 10);  // no "qxfpack: ", no LF
            if (c.status == 13)
                reason = "cannot fopen()";
            EXPECT_EQ(l.status, 22);
            EXPECT_EQ(l.err, "qxfpack: " + name + ": " + reason +
                                 "\nqxfpack: 1 of 1 fonts not packed\n");
        }
        const std::string stream = c.status == 0 ? r.out : record(name, minimal_body());
        cli::Scratch out;
        cli::Result u = cli::run(QXFUNPACK_PATH, cli::from_stdin(stream, out.path()));
        EXPECT_EQ(u.status, c.reader_status) << u.err;
        if (c.status == 0) {
            EXPECT_TRUE(cli::is_regular(out / name));
        }
    }
}

}  // namespace
