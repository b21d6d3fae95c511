// SPDX-License-Identifier: MIT
// qxfunpack's options as a user meets them: --only, --directory,
// --to-stdout and --compare, their usage errors and their statuses. Every
// run is made at 1, 2 and 6 cores, and each must end as the one-core run
// does: the same status, standard output, messages, place left in the
// input and files.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "program_cases.h"
#include "samples.h"
#include "pfb_fixture.h"

namespace {

using cli::info;
using cli::Outcome;
using cli::record;

using Tree = std::map<std::string, std::string>;

const int core_counts[] = {1, 2, 6};

// A font in the fixed form that unpacking writes, so that its rebuild is
// the same bytes, and the body the real packer makes of it.
struct Font {
    std::string pfb, body;
};

Font packed(const std::string& pfb)
{
    cli::Scratch dir;
    const std::string out = cli::pack_in(QXFPACK_PATH, dir.path(), "f.pfb", pfb).out;
    return {pfb, out.substr(out.find('\n') + 1)};
}

const Font& font_a()
{
    static const Font f = packed(fixture::text(fixture::pfb(fixture::minimal_font())));
    return f;
}

const Font& font_b()
{
    static const Font f = packed(fixture::text(fixture::pfb(fixture::padded_font(7))));
    return f;
}

const Font& font_c()
{
    static const Font f = packed(cli::read_file(QXF_SOURCE_DIR "/samples/sample.pfb").value_or(""));
    return f;
}

cli::Run on_stdin(const std::string& stream, std::vector<std::string> args,
                  cli::StdinKind kind = cli::StdinKind::file)
{
    cli::Run run;
    run.stdin_kind = kind;
    run.stdin_bytes = stream;
    run.args = std::move(args);
    return run;
}

// One stream of paths that --only must tell apart: a folder and a file
// that merely starts like it, leading slashes, "." and empty components.
struct Entry {
    std::string name;  // in the record
    std::string path;  // as written and shown
    const Font* font;
};

const std::vector<Entry>& tree_entries()
{
    static const std::vector<Entry> entries = {
        {"a.pfb", "a.pfb", &font_a()},          {"d/x.pfb", "d/x.pfb", &font_b()},
        {"dx.pfb", "dx.pfb", &font_c()},        {"./d/b.pfb", "./d/b.pfb", &font_a()},
        {"/abs/y.pfb", "abs/y.pfb", &font_b()}, {"d//sub/z.pfb", "d//sub/z.pfb", &font_c()},
    };
    return entries;
}

std::string tree_stream()
{
    std::string s;
    for (const Entry& e : tree_entries())
        s += record(e.name, e.font->body);
    return s;
}

// The files a run that took these paths leaves: the fonts and their folders.
Tree files_of(const std::vector<std::string>& paths)
{
    Tree t;
    for (const Entry& e : tree_entries()) {
        if (std::find(paths.begin(), paths.end(), e.path) == paths.end())
            continue;
        std::filesystem::path p = std::filesystem::path(e.path).lexically_normal();
        t[p.string()] = e.font->pfb;
        for (p = p.parent_path(); !p.empty(); p = p.parent_path())
            t[p.string()] = "<dir>";
    }
    return t;
}

// A record is taken when its path, compared without leading slashes and
// without empty or "." components, is the name or lies below it as a
// folder. Unpacking and listing take the same records, and each name that
// took none is named at the end, in the order given.
TEST(CliUnpackOptions, Only)
{
    const std::string stream = tree_stream();
    struct Case {
        const char* label;
        std::vector<std::string> names;
        std::vector<std::string> taken;    // in stream order
        std::vector<std::string> missing;  // as shown
    };
    const std::vector<Case> cases = {
        {"one file", {"a.pfb"}, {"a.pfb"}, {}},
        {"a folder, not a name that starts alike",
         {"d"},
         {"d/x.pfb", "./d/b.pfb", "d//sub/z.pfb"},
         {}},
        {"a name that merely starts like a file", {"d/b"}, {}, {"d/b"}},
        {"leading slashes, '.' and empty components", {"//d/./sub//"}, {"d//sub/z.pfb"}, {}},
        {"an absolute record name", {"abs/y.pfb"}, {"abs/y.pfb"}, {}},
        {"a record that has '.' for a folder", {"d/b.pfb"}, {"./d/b.pfb"}, {}},
        {"a file is no folder", {"dx.pfb/x"}, {}, {"dx.pfb/x"}},
        {"'.' takes every record",
         {"."},
         {"a.pfb", "d/x.pfb", "dx.pfb", "./d/b.pfb", "abs/y.pfb", "d//sub/z.pfb"},
         {}},
        {"several names, two of them missing, in the order given",
         {"zz", "dx.pfb", "d/x.pfb", "d", "aa"},
         {"d/x.pfb", "dx.pfb", "./d/b.pfb", "d//sub/z.pfb"},
         {"zz", "aa"}},
        // Every name a record lies within takes it, not just the first.
        {"a folder, then a file in it",
         {"d", "d/x.pfb"},
         {"d/x.pfb", "./d/b.pfb", "d//sub/z.pfb"},
         {}},
        {"a file, then its folder",
         {"d/./x.pfb", "//d"},
         {"d/x.pfb", "./d/b.pfb", "d//sub/z.pfb"},
         {}},
        {"a missing name shown escaped", {"q\033[2J"}, {}, {"q\\033[2J"}},
        {"an option's word as a name", {"--list"}, {}, {"--list"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> only;
        for (const std::string& name : c.names)
            only.insert(only.end(), {"--only", name});
        std::string missing;
        for (const std::string& name : c.missing)
            missing += "qxfunpack: " + name + ": not found in stream\n";
        const int status = c.missing.empty() ? 0 : 20;
        std::string lines, listed;
        for (const Entry& e : tree_entries())
            if (std::find(c.taken.begin(), c.taken.end(), e.path) != c.taken.end()) {
                lines += info(e.path, e.font->body.size());
                listed += e.path + "\n";
            }
        for (cli::StdinKind kind : {cli::StdinKind::file, cli::StdinKind::pipe}) {
            SCOPED_TRACE(kind == cli::StdinKind::file ? "from a file" : "from a pipe");
            const Outcome unpacked =
                cli::same_on_core_counts(QXFUNPACK_PATH, on_stdin(stream, only, kind));
            EXPECT_EQ(unpacked.status, status);
            EXPECT_EQ(unpacked.err, lines + missing);
            EXPECT_EQ(unpacked.out, "");
            EXPECT_EQ(unpacked.files, files_of(c.taken));
            if (kind == cli::StdinKind::file) {
                EXPECT_EQ(unpacked.left, 0);
            }
            std::vector<std::string> list = only;
            list.insert(list.begin(), "--list");
            const Outcome listing =
                cli::same_on_core_counts(QXFUNPACK_PATH, on_stdin(stream, list, kind));
            EXPECT_EQ(listing.status, status);
            EXPECT_EQ(listing.out, listed);
            EXPECT_EQ(listing.err, missing);
            EXPECT_TRUE(listing.files.empty());
        }
    }
}

// A record passed over is not read: its name and body are never checked,
// but its header is, and a stream that ends inside it fails as one that
// ends inside a record taken. Such a run fails where a run that takes
// every record fails, with the same message, status and place left in the
// input, having written only the records taken before.
TEST(CliUnpackOptions, OnlySkipsRecordsByTheirHeader)
{
    const std::string a = record("a.pfb", font_a().body);
    const std::string b = record("b.pfb", font_b().body);
    const std::string bad_body = "%!qxf 40 skip.pfb\n" + std::string(40, 'p');
    struct Case {
        const char* label;
        std::string stream;
        int status;        // with --only a.pfb
        int plain_status;  // taking every record; the same when 0
        std::string message;
    };
    const std::string not_qxf = "qxfunpack: stdin is not a .qxf\n";
    const std::vector<Case> cases = {
        {"a body that would fail", a + bad_body + b, 0, 10, ""},
        {"a name that would be refused", a + record("../x.pfb", font_b().body), 0, 15, ""},
        {"a length one short: the next header is not one",
         a + "%!qxf " + std::to_string(font_b().body.size() - 1) + " b.pfb\n" + font_b().body, 2, 2,
         not_qxf},
        {"no length", a + "%!qxf b.pfb\n" + font_b().body, 3, 3, "qxfunpack: incomplete len\n"},
        {"the stream ends inside a name", a + "%!qxf 40 b.p", 4, 4,
         "qxfunpack: incomplete filename\n"},
        {"a name of 80 bytes", a + "%!qxf 5 " + std::string(80, 'n') + "\n12345", 5, 5,
         "qxfunpack: filename too long\n"},
        {"the stream ends inside a body passed over", a + b.substr(0, b.size() - 1), 8, 8,
         "qxfunpack: EOF inside .qxf content\n"},
        {"a length far past the end", a + "%!qxf 4294967295 b.pfb\nxyz", 8, 8,
         "qxfunpack: EOF inside .qxf content\n"},
        {"a stray byte after a record passed over", a + b + "\n", 2, 2, not_qxf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (cli::StdinKind kind : {cli::StdinKind::file, cli::StdinKind::pipe}) {
            SCOPED_TRACE(kind == cli::StdinKind::file ? "from a file" : "from a pipe");
            const Outcome o = cli::same_on_core_counts(
                QXFUNPACK_PATH, on_stdin(c.stream, {"--only", "a.pfb"}, kind));
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(o.err, info("a.pfb", font_a().body.size()) + c.message);
            EXPECT_EQ(o.files, (Tree{{"a.pfb", font_a().pfb}}));
            const Outcome all =
                cli::same_on_core_counts(QXFUNPACK_PATH, on_stdin(c.stream, {}, kind));
            EXPECT_EQ(all.status, c.plain_status);
            if (c.status != 0) {
                EXPECT_TRUE(all.err.ends_with(c.message)) << all.err;
                EXPECT_EQ(o.left, all.left);
            }
        }
    }
}

// A record passed over costs no memory for its body, from a file (skipped
// at its offset) or from a pipe (read and dropped): 64 MiB of it leave a
// run as small as one that unpacks a single small font.
TEST(CliUnpackOptions, OnlyHoldsNoBodyPassedOver)
{
    if (cli::sanitized)
        GTEST_SKIP() << "a sanitizer's runtime holds memory of its own";
    // Made as a sparse file: the test's own memory, which the child has
    // until it starts the program, must stay small too.
    const off_t large = off_t(64) << 20;
    const std::string head =
        record("a.pfb", font_a().body) + "%!qxf " + std::to_string(large) + " big.pfb\n";
    const std::string tail = record("c.pfb", font_c().body);
    cli::Scratch input;
    cli::write_file(input / "stream.qxf", head);
    {
        FILE* f = std::fopen((input / "stream.qxf").c_str(), "r+b");
        ASSERT_TRUE(f);
        ASSERT_EQ(fseeko(f, off_t(head.size()) + large, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
        ASSERT_EQ(std::fclose(f), 0);
    }
    const long bound_kib = 16 * 1024;
    for (int cores : {1, 6}) {
        SCOPED_TRACE(std::to_string(cores) + " cores");
        cli::Scratch dir;
        cli::Run from_file;
        from_file.args = {"--only", "a.pfb", "--only", "c.pfb", input / "stream.qxf"};
        cli::Run from_pipe;  // the shell's peak is the larger of its own and its children's
        from_pipe.args = {"-c", "cat \"$1\" | \"$0\" --only a.pfb --only c.pfb", QXFUNPACK_PATH,
                          input / "stream.qxf"};
        for (cli::Run* run : {&from_file, &from_pipe}) {
            run->cwd = dir.path();
            run->cores = cores;
            const cli::Result r = cli::run(run == &from_file ? QXFUNPACK_PATH : "/bin/sh", *run);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_LE(r.max_rss_kib, bound_kib);
            EXPECT_EQ(cli::read_file(dir / "c.pfb"), font_c().pfb);
            EXPECT_FALSE(cli::read_file(dir / "big.pfb"));
        }
    }
}

// The command line, one row per form: options anywhere before "--", an
// option's value as the next argument or after "=", unknown options and
// usage errors refused before anything is read or opened, names shown
// escaped; and without an option or "--" the plain operand rules, in
// which two operands do nothing and "-" names a file.
TEST(CliUnpackOptions, Usage)
{
    const std::string stream = record("a.pfb", font_a().body);
    const std::string in_file = record("f.pfb", font_b().body);  // in.qxf, --only and -
    const std::string usage = "qxfunpack: usage: qxfunpack [OPTION]... [STREAM]\n";
    auto unknown = [&](const std::string& option) {
        return "qxfunpack: unknown option: " + option + "\n" + usage;
    };
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        Tree written;
        bool stdin_read;
    };
    const Tree a = {{"a.pfb", font_a().pfb}};
    const Tree f = {{"f.pfb", font_b().pfb}};
    const Tree in_dest = {{"dest/f.pfb", font_b().pfb}};
    const std::string a_line = info("a.pfb", font_a().body.size());
    const std::string f_line = info("f.pfb", font_b().body.size());
    const std::vector<Case> cases = {
        {{"--list", "in.qxf", "x"}, 16, usage, {}, false},
        {{"--quiet", "in.qxf", "x", "y"}, 16, usage, {}, false},
        {{"--only"}, 16, usage, {}, false},
        {{"--quiet", "--only"}, 16, usage, {}, false},
        {{"--directory"}, 16, usage, {}, false},
        {{"--list", "--to-stdout"}, 16, usage, {}, false},
        {{"--compare", "--quiet", "--list", "in.qxf"}, 16, usage, {}, false},
        {{"--to-stdout", "--compare", "missing.qxf"}, 16, usage, {}, false},
        {{"--directory", "missing", "--list", "--compare"}, 16, usage, {}, false},
        {{"--only", "a.pfb", "in.qxf", "x"}, 16, usage, {}, false},
        {{"--quiet", "--", "in.qxf", "x"}, 16, usage, {}, false},
        {{"--only", ""}, 16, usage, {}, false},
        {{"--only=", "in.qxf"}, 16, usage, {}, false},
        {{"in.qxf", "--only"}, 16, usage, {}, false},
        {{"--qiuet", "in.qxf"}, 16, unknown("--qiuet"), {}, false},
        {{"-x", "-C", "dest"}, 16, unknown("-x"), {}, false},
        {{"--quiet=yes", "in.qxf"}, 16, unknown("--quiet=yes"), {}, false},
        {{"--only", "a.pfb", "--keep-going", "--bogus"}, 16, unknown("--bogus"), {}, false},
        {{"--list", "--compare", "-q"}, 16, unknown("-q"), {}, false},
        {{"--esc\033"}, 16, unknown("--esc\\033"), {}, false},
        {{"in.qxf", "--quiet"}, 0, "", f, false},
        {{"--directory=dest", "in.qxf"}, 0, f_line, in_dest, false},
        {{"in.qxf", "--directory", "dest"}, 0, f_line, in_dest, false},
        {{"--only=f.pfb", "--keep-going", "in.qxf"}, 0, f_line, f, false},
        {{"--", "in.qxf"}, 0, f_line, f, false},
        {{"--quiet", "--quiet"}, 0, "", a, true},
        {{"--quiet", "--", "--only"}, 0, "", f, false},
        {{"--quiet", "--"}, 0, "", a, true},
        {{"--quiet", "-"}, 0, "", a, true},
        {{"--", "-"}, 0, a_line, a, true},
        {{"--"}, 0, a_line, a, true},
        {{"--", "--only"}, 0, f_line, f, false},
        {{"--only", "--list", "in.qxf"}, 20, "qxfunpack: --list: not found in stream\n", {}, false},
        {{"in.qxf", "--only", "x"}, 20, "qxfunpack: x: not found in stream\n", {}, false},
        {{"--only", "a.pfb", "--"}, 0, a_line, a, true},
        {{"--quiet", "x\033y"}, 13, "qxfunpack: cannot fopen(): x\\033y\n", {}, false},
        {{"--directory", "no\tdir", "in.qxf"}, 19, "qxfunpack: cannot chdir(): no\\011dir\n", {},
         false},
        {{"x\033y"}, 13, "qxfunpack: cannot fopen(): x\\033y\n", {}, false},
        {{"in.qxf", "x"}, 0, "", {}, false},
        {{"-"}, 0, f_line, f, false},
        {{"./--only"}, 0, f_line, f, false},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& arg : c.args)
            label += " " + arg;
        SCOPED_TRACE("qxfunpack" + label);
        const Outcome o = cli::same_on_core_counts(QXFUNPACK_PATH, on_stdin(stream, c.args),
                                                   [&](const std::string& d) {
                                                       cli::write_file(d + "/in.qxf", in_file);
                                                       cli::write_file(d + "/--only", in_file);
                                                       cli::write_file(d + "/-", in_file);
                                                       mkdir((d + "/dest").c_str(), 0755);
                                                   });
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
        Tree expected = {{"in.qxf", in_file}, {"--only", in_file}, {"-", in_file}, {"dest", "<dir>"}};
        expected.insert(c.written.begin(), c.written.end());
        EXPECT_EQ(o.files, expected);
        EXPECT_EQ(o.left, c.stdin_read ? 0 : (long long)stream.size());
    }
}

// --directory: the run works in DIR as if started there, after the stream
// is opened from where it started; with every option.
TEST(CliUnpackOptions, Directory)
{
    const std::string stream = record("a.pfb", font_a().body) + record("s/b.pfb", font_b().body);
    const std::string lines =
        info("a.pfb", font_a().body.size()) + info("s/b.pfb", font_b().body.size());
    const Tree fonts = {{"a.pfb", font_a().pfb}, {"s", "<dir>"}, {"s/b.pfb", font_b().pfb}};
    auto under = [](const std::string& dir, const Tree& t) {
        Tree out;
        for (const auto& [name, content] : t)
            out[dir + "/" + name] = content;
        return out;
    };
    struct Case {
        const char* label;
        std::vector<std::string> args;
        bool on_stdin;
        int status;
        std::string out, err;
        Tree written;  // beside in.qxf, out/ and out/in.qxf
    };
    const std::string no_dir = "qxfunpack: cannot chdir(): ";
    const std::vector<Case> cases = {
        {"a relative stream, opened before the folder is entered",
         {"--directory", "out", "in.qxf"},
         false,
         0,
         "",
         lines,
         under("out", fonts)},
        {"standard input", {"--directory", "out"}, true, 0, "", lines, under("out", fonts)},
        {"an absolute folder",
         {"--directory", cli::scratch_operand + "/out/", "in.qxf"},
         false,
         0,
         "",
         lines,
         under("out", fonts)},
        {"entered in turn, each from the one before",
         {"--directory", "out", "--directory", "deeper", "in.qxf"},
         false,
         0,
         "",
         lines,
         under("out/deeper", fonts)},
        {"a missing folder",
         {"--directory", "missing", "in.qxf"},
         false,
         19,
         "",
         no_dir + "missing\n",
         {}},
        {"a file for a folder",
         {"--directory", "in.qxf", "in.qxf"},
         false,
         19,
         "",
         no_dir + "in.qxf\n",
         {}},
        {"the second of two folders missing",
         {"--directory", "out", "--directory", "missing"},
         true,
         19,
         "",
         no_dir + "missing\n",
         {}},
        {"a missing stream is found missing first",
         {"--directory", "missing", "missing.qxf"},
         false,
         13,
         "",
         "qxfunpack: cannot fopen(): missing.qxf\n",
         {}},
        {"with --list",
         {"--list", "--directory", "out", "in.qxf"},
         false,
         0,
         "a.pfb\ns/b.pfb\n",
         "",
         {}},
        {"with --list, a missing folder",
         {"--list", "--directory", "missing"},
         true,
         19,
         "",
         no_dir + "missing\n",
         {}},
        {"with --only and --quiet",
         {"--directory", "out", "--quiet", "--only", "s", "in.qxf"},
         false,
         0,
         "",
         "",
         {{"out/s", "<dir>"}, {"out/s/b.pfb", font_b().pfb}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cli::Run run = on_stdin(c.on_stdin ? stream : record("z.pfb", font_c().body), c.args);
        const Outcome o = cli::same_on_core_counts(QXFUNPACK_PATH, run, [&](const std::string& d) {
            cli::write_file(d + "/in.qxf", stream);
            cli::make_parents(d + "/out/in.qxf");
            cli::write_file(d + "/out/in.qxf", "not this one");
            mkdir((d + "/out/deeper").c_str(), 0755);
        });
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        Tree expected = {{"in.qxf", stream},
                         {"out", "<dir>"},
                         {"out/in.qxf", "not this one"},
                         {"out/deeper", "<dir>"}};
        expected.insert(c.written.begin(), c.written.end());
        EXPECT_EQ(o.files, expected);
        if (c.on_stdin && c.status == 19) {
            EXPECT_EQ(o.left, (long long)stream.size());
        }
    }
}

// --to-stdout: each font taken, rebuilt with every check, goes to standard
// output in stream order, and no file is made; a failure ends the run after
// the fonts before it are out.
TEST(CliUnpackOptions, ToStdout)
{
    const std::string a = record("a.pfb", font_a().body);
    const std::string b = record("s/b.pfb", font_b().body);
    const std::string c = record("/c.pfb", font_c().body);
    const std::string a_line = info("a.pfb", font_a().body.size());
    const std::string b_line = info("s/b.pfb", font_b().body.size());
    const std::string c_line = info("c.pfb", font_c().body.size());
    const std::string bad_body = font_a().body.substr(0, 31) + "\ne\n/x 1 def\n";
    const std::string bad = record("f.pfb", bad_body);
    struct Case {
        const char* label;
        std::string stream;
        std::vector<std::string> args;  // after --to-stdout
        int status;
        std::string out, err;
        bool full = false;  // standard output on /dev/full
    };
    const std::vector<Case> cases = {
        {"every font, in stream order",
         a + b + c,
         {},
         0,
         font_a().pfb + font_b().pfb + font_c().pfb,
         a_line + b_line + c_line},
        {"--quiet", a + b + c, {"--quiet"}, 0, font_a().pfb + font_b().pfb + font_c().pfb, ""},
        {"one font of a folder", a + b + c, {"--only", "s"}, 0, font_b().pfb, b_line},
        {"a name that cannot be a file: no file, no file check",
         record("/", font_c().body),
         {},
         0,
         font_c().pfb,
         info("", font_c().body.size())},
        {"a file where a later record needs a folder",
         a + record("a.pfb/x", font_b().body),
         {},
         0,
         font_a().pfb + font_b().pfb,
         a_line + info("a.pfb/x", font_b().body.size())},
        {"a body that fails after two fonts",
         a + b + bad + c,
         {},
         14,
         font_a().pfb + font_b().pfb,
         a_line + b_line + info("f.pfb", bad_body.size()) + "qxfunpack: plain part too short\n"},
        {"an unsafe name",
         a + record("../x.pfb", font_b().body),
         {},
         15,
         font_a().pfb,
         a_line + info("../x.pfb", font_b().body.size()) + "qxfunpack: unsafe filename\n"},
        {"a name not found, after the fonts",
         a + b,
         {"--only", "a.pfb", "--only", "z"},
         20,
         font_a().pfb,
         a_line + "qxfunpack: z: not found in stream\n"},
        {"onto a full disk",
         a + b,
         {},
         17,
         "",
         a_line + "qxfunpack: error writing standard output\n",
         true},
        {"in a folder that cannot be entered",
         a,
         {"--directory", "missing"},
         19,
         "",
         "qxfunpack: cannot chdir(): missing\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        std::vector<std::string> args = k.args;
        args.insert(args.begin(), "--to-stdout");
        cli::Run run = on_stdin(k.stream, args);
        run.stdout_full = k.full;
        const Outcome o = cli::same_on_core_counts(QXFUNPACK_PATH, run);
        EXPECT_EQ(o.status, k.status);
        EXPECT_TRUE(o.out == k.out) << o.out.size() << " bytes, not " << k.out.size();
        EXPECT_EQ(o.err, k.err);
        EXPECT_TRUE(o.files.empty()) << o;
    }
}

// --keep-going: a record that fails on its own (its name, its body, its
// file) is named with its failure in its turn, nothing is written for it,
// and the run goes on to the end, where the count of failed records and
// status 22 say that some did; a failure of the stream itself still ends
// the run there. From a file and from a pipe, at every core count.
TEST(CliUnpackOptions, KeepGoing)
{
    const Font big = packed(fixture::text(fixture::pfb(fixture::padded_font(400))));
    const long long limit =
        (long long)std::max({font_a().pfb.size(), font_b().pfb.size(), font_c().pfb.size()});
    ASSERT_GT((long long)big.pfb.size(), limit);
    const std::string plain = font_a().body.substr(0, font_a().body.find("\ne\n"));
    struct Bad {
        std::string name, body, reason;
    };
    // One of each way a record fails alone, each between good records.
    const std::vector<Bad> bad = {
        {"sub", font_a().body, "cannot rewrite outfile"},     // a folder stands there
        {"/", font_a().body, "cannot rewrite outfile"},       // no file can
        {"p.pfb", plain + "\n/x 1 def\n", "incomplete plain part"},
        {"big.pfb", big.body, "error writing outfile"},        // past the file size limit
        {"l.pfb", plain + "\ne\n/a 3 -|xyz\n", "bad charstring lead"},
        {"s.pfb", std::string(31, 'p') + "\ne\n/x 1 def\n", "plain part too short"},
        {"../x.pfb", font_a().body, "unsafe filename"},
    };
    const Font* good[] = {&font_a(), &font_b(), &font_c()};
    std::string stream, lines, failures, listed;
    Tree files = {{"sub", "<dir>"}};
    unsigned records = 0;
    for (std::size_t i = 0; i <= bad.size(); ++i) {
        const std::string name = "g" + std::to_string(i) + ".pfb";
        const Font& g = *good[i % 3];
        stream += record(name, g.body);
        lines += info(name, g.body.size());
        files[name] = g.pfb;
        ++records;
        if (i == bad.size())
            break;
        const Bad& b = bad[i];
        const std::string path = b.name == "/" ? "" : b.name;
        stream += record(b.name, b.body);
        const std::string failure = "qxfunpack: " + path + ": " + b.reason + "\n";
        lines += info(path, b.body.size()) + failure;
        failures += failure;
        ++records;
    }
    const std::string count = "qxfunpack: 7 of " + std::to_string(records) + " records failed\n";
    auto setup = [](const std::string& dir) { mkdir((dir + "/sub").c_str(), 0755); };
    const std::string cut = "%!qxf 500 c.pfb\nshort";
    struct Case {
        const char* label;
        std::string stream;
        std::vector<std::string> args;
        int status;
        std::string err;
        Tree files;
    };
    const std::vector<Case> cases = {
        {"every failure, the run to its end", stream, {}, 22, lines + count, files},
        {"--quiet: only the failures", stream, {"--quiet"}, 22, failures + count, files},
        {"names not found come first",
         stream,
         {"--quiet", "--only", "zz", "--only", "/"},
         22,
         failures + "qxfunpack: zz: not found in stream\n" + count,
         files},
        {"a stream cut short still ends the run, named",
         stream + cut,
         {"--quiet"},
         8,
         failures + "qxfunpack: c.pfb: EOF inside .qxf content\n",
         files},
        {"a stray byte after the records ends it, unnamed",
         stream + "\n",
         {"--quiet"},
         2,
         failures + "qxfunpack: stdin is not a .qxf\n",
         files},
        {"a listing goes on past a path that no file could take",
         record("a.pfb", font_a().body) + record("a.pfb/x.pfb", font_b().body) +
             record("b.pfb", font_b().body),
         {"--list", "--quiet"},
         22,
         "qxfunpack: a.pfb/x.pfb: cannot rewrite outfile\n"
         "qxfunpack: 1 of 3 records failed\n",
         {{"sub", "<dir>"}}},
        {"every record good", record("a.pfb", font_a().body), {"--quiet"}, 0, "",
         {{"sub", "<dir>"}, {"a.pfb", font_a().pfb}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (cli::StdinKind kind : {cli::StdinKind::file, cli::StdinKind::pipe}) {
            SCOPED_TRACE(kind == cli::StdinKind::file ? "from a file" : "from a pipe");
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), "--keep-going");
            cli::Run run = on_stdin(c.stream, args, kind);
            run.fsize_limit = limit;
            const Outcome o = cli::same_on_core_counts(QXFUNPACK_PATH, run, setup);
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(o.err, c.err);
            EXPECT_EQ(o.files, c.files);
            if (!c.args.empty() && c.args.front() == "--list") {
                EXPECT_EQ(o.out, "a.pfb\na.pfb/x.pfb\nb.pfb\n");
            } else {
                EXPECT_EQ(o.out, "");
            }
            if (kind == cli::StdinKind::file && c.status == 22) {
                EXPECT_EQ(o.left, 0);
            }
        }
    }
}

// A run in a tree of fonts: the fonts, each at its path, and the stream
// they pack to.
struct FontTree {
    std::vector<std::pair<std::string, const Font*>> fonts;
    std::string stream;
};

const FontTree& font_tree()
{
    static const FontTree t = [] {
        FontTree t;
        t.fonts = {{"a.pfb", &font_a()},
                   {"s/b.pfb", &font_b()},
                   {"c.pfb", &font_c()},
                   {"abs/d.pfb", &font_a()}};
        for (const auto& [path, font] : t.fonts)
            t.stream += record(path == "abs/d.pfb" ? "/abs/d.pfb" : path, font->body);
        return t;
    }();
    return t;
}

void write_tree(const std::string& dir)
{
    for (const auto& [path, font] : font_tree().fonts) {
        cli::make_parents(dir + "/" + path);
        cli::write_file(dir + "/" + path, font->pfb);
    }
}

// --compare: each record taken is checked, then the file at its path packed
// as qxfpack packs it and compared; a font that does not match is named in
// its turn and the run goes on; the count comes at the end, after the names
// of --only that took nothing. Nothing is written.
TEST(CliUnpackOptions, Compare)
{
    const FontTree& t = font_tree();
    // The same body from another form of font b: other lead bytes, other
    // whitespace before the eexec switch, text after cleartomark, bytes
    // after the end block.
    fixture::Font other = fixture::padded_font(7);
    other.cleartext += "  \r\n";
    other.lead = {0x51, 0x33, 0x07, 0xe0};
    fixture::append(other.trailer, "% a comment after the trailer\n");
    const std::string other_b = fixture::text(fixture::pfb(other)) + "junk after the end";
    ASSERT_NE(other_b, font_b().pfb);
    std::string changed_c = font_c().pfb;
    changed_c[changed_c.find("/FontName") + 2] ^= 1;
    const std::string bad = record("f.pfb", std::string(31, 'p') + "\ne\n/x 1 def\n");
    auto differs = [](const std::string& path) {
        return "qxfunpack: " + path + ": contents differ\n";
    };
    auto reason = [](const std::string& path, const std::string& why) {
        return "qxfunpack: " + path + ": " + why + "\n";
    };
    const std::string cannot = "cannot fopen()";
    struct Case {
        const char* label;
        std::string stream;
        std::vector<std::string> args;  // after --compare
        Tree changes;                   // "" removes the file; "<dir>", "->target" as named
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"the tree the stream holds", t.stream, {}, {}, 0, ""},
        {"another form of the same font, a link to one",
         t.stream,
         {},
         {{"s/b.pfb", other_b}, {"c.pfb", "->../c2.pfb"}, {"../c2.pfb", font_c().pfb}},
         0,
         ""},
        {"one font changed",
         t.stream,
         {},
         {{"c.pfb", changed_c}},
         22,
         differs("c.pfb") + "qxfunpack: 1 of 4 fonts differ\n"},
        {"missing, a folder, no font, another font, in stream order",
         t.stream,
         {},
         {{"a.pfb", ""},
          {"s/b.pfb", "<dir>"},
          {"c.pfb", "not a font"},
          {"abs/d.pfb", font_c().pfb}},
         22,
         reason("a.pfb", cannot) + reason("s/b.pfb", cannot) +
             reason("c.pfb", "bad block header -- maybe not a .pfb") + differs("abs/d.pfb") +
             "qxfunpack: 4 of 4 fonts differ\n"},
        {"a dangling link",
         t.stream,
         {},
         {{"a.pfb", "->nowhere.pfb"}},
         22,
         reason("a.pfb", cannot) + "qxfunpack: 1 of 4 fonts differ\n"},
        // A body is the same only whole: the file packs to the record's
        // body and more, or to less than it.
        {"a record that holds less than the file packs to",
         record("a.pfb", font_a().body.substr(0, font_a().body.size() - 6)),
         {},
         {},
         22,
         differs("a.pfb") + "qxfunpack: 1 of 1 fonts differ\n"},
        {"a record that holds more than the file packs to",
         record("a.pfb", font_a().body + "\n% more"),
         {},
         {},
         22,
         differs("a.pfb") + "qxfunpack: 1 of 1 fonts differ\n"},
        {"a path shown escaped",
         record("e\033.pfb", font_a().body),
         {},
         {},
         22,
         reason("e\\033.pfb", cannot) + "qxfunpack: 1 of 1 fonts differ\n"},
        {"only the records taken are counted",
         t.stream,
         {"--only", "s", "--only", "c.pfb"},
         {{"c.pfb", changed_c}, {"a.pfb", ""}},
         22,
         differs("c.pfb") + "qxfunpack: 1 of 2 fonts differ\n"},
        {"names not found, then the count",
         t.stream,
         {"--only", "zz", "--only", "c.pfb"},
         {{"c.pfb", changed_c}},
         22,
         differs("c.pfb") + "qxfunpack: zz: not found in stream\n" +
             "qxfunpack: 1 of 1 fonts differ\n"},
        {"names not found, every font the same",
         t.stream,
         {"--only", "zz", "--only", "abs"},
         {},
         20,
         "qxfunpack: zz: not found in stream\n"},
        {"a record that fails ends the run, named",
         t.stream.substr(0, t.stream.find("%!qxf", 1)) + bad + t.stream,
         {},
         {{"a.pfb", changed_c}},
         14,
         differs("a.pfb") + reason("f.pfb", "plain part too short")},
        {"with --keep-going it counts among the fonts that differ",
         t.stream.substr(0, t.stream.find("%!qxf", 1)) + bad + record("../x.pfb", "") + t.stream,
         {"--keep-going", "--only", "zz", "--only", "."},
         {{"a.pfb", changed_c}},
         22,
         differs("a.pfb") + reason("f.pfb", "plain part too short") +
             reason("../x.pfb", "unsafe filename") + differs("a.pfb") +
             "qxfunpack: zz: not found in stream\nqxfunpack: 4 of 7 fonts differ\n"},
        {"in another folder",
         t.stream,
         {"--directory", "sub"},
         {{"sub/c.pfb", changed_c}},
         22,
         differs("c.pfb") + "qxfunpack: 1 of 4 fonts differ\n"},
        {"--quiet changes nothing",
         t.stream,
         {"--quiet"},
         {{"c.pfb", changed_c}},
         22,
         differs("c.pfb") + "qxfunpack: 1 of 4 fonts differ\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto setup = [&](const std::string& dir) {
            write_tree(dir + "/tree");
            write_tree(dir + "/tree/sub");
            for (const auto& [path, content] : c.changes) {
                const std::string p = dir + "/tree/" + path;
                std::filesystem::remove_all(p);
                if (content == "<dir>")
                    std::filesystem::create_directories(p);
                else if (content.starts_with("->"))
                    std::filesystem::create_symlink(content.substr(2), p);
                else if (!content.empty())
                    cli::write_file(p, content);
            }
        };
        cli::Scratch before;
        setup(before.path());
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--compare");
        args.insert(args.begin(), {"--directory", "tree"});
        const Outcome o = cli::same_on_core_counts(QXFUNPACK_PATH, on_stdin(c.stream, args), setup);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.files, cli::snapshot(before.path()));  // nothing touched
    }
}

// The terminal checks of the options: a font is not written to a terminal,
// and the checks come after the stream is opened and before any folder is
// entered or anything read.
TEST(CliUnpackOptions, Terminals)
{
    if (const std::string why = cli::terminal_refused(); !why.empty())
        GTEST_SKIP() << why;
    const std::string stream = record("a.pfb", font_a().body);
    const std::string to_tty = "qxfunpack: a font cannot be written to a terminal\n";
    const std::string from_tty = "qxfunpack: records cannot be read from a terminal\n";
    enum Side { in = 1, out = 2, both = 3 };
    struct Case {
        std::vector<std::string> args;
        int side;
        int status;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {{"--to-stdout"}, out, 21, "", to_tty},
        {{"--to-stdout", "--quiet", "in.qxf"}, out, 21, "", to_tty},
        {{"--to-stdout", "--directory", "missing"}, out, 21, "", to_tty},
        {{"--to-stdout", "missing.qxf"}, out, 13, "", "qxfunpack: cannot fopen(): missing.qxf\n"},
        {{"--to-stdout"}, both, 18, "", from_tty},
        {{"--directory", "missing"}, in, 18, "", from_tty},
        {{"--compare", "--only", "a.pfb"}, in, 18, "", from_tty},
        {{"--to-stdout", "in.qxf"}, in, 0, font_a().pfb, info("a.pfb", font_a().body.size())},
        {{"--compare", "in.qxf"}, both, 0, "", ""},
        {{"--list", "--only", "a.pfb"}, out, 0, "a.pfb\n", ""},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& arg : c.args)
            label += " " + arg;
        SCOPED_TRACE("qxfunpack" + label +
                     (c.side == in    ? ", input"
                      : c.side == out ? ", output"
                                      : ", both") +
                     " a terminal");
        cli::Scratch dir;
        cli::write_file(dir / "in.qxf", stream);
        cli::write_file(dir / "a.pfb", font_a().pfb);
        const Tree before = cli::snapshot(dir.path());
        cli::Run run = on_stdin(stream, c.args);
        run.cwd = dir.path();
        if (c.side & in)
            run.stdin_kind = cli::StdinKind::terminal;
        run.stdout_terminal = (c.side & out) != 0;
        run.timeout_seconds = 10;
        const cli::Result r = cli::run(QXFUNPACK_PATH, run);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        if (c.side & in) {
            EXPECT_EQ(r.pipe_left, stream);
        } else if (c.status != 0) {
            EXPECT_EQ(r.file_left, (long long)stream.size());
        }
        EXPECT_EQ(cli::snapshot(dir.path()), before);
    }
}

// The PFB fonts that fonts-urw-base35, lmodern and tex-gyre install below
// /usr/share/fonts and /usr/share/texmf, relative to /usr/share and sorted;
// links to fonts included, as a user's tree has them.
std::vector<std::string> installed_fonts()
{
    std::vector<std::string> paths;
    FILE* p = popen("dpkg -L fonts-urw-base35 lmodern tex-gyre 2>/dev/null", "r");
    if (!p)
        return paths;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::string path(line);
        if (!path.empty() && path.back() == '\n')
            path.pop_back();
        struct stat st;
        if (!path.ends_with(".pfb") || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        for (const char* top : {"/usr/share/fonts/", "/usr/share/texmf/"})
            if (path.starts_with(top))
                paths.push_back(path.substr(std::strlen("/usr/share/")));
    }
    pclose(p);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// --compare on the real fonts: the tree they were packed from and the tree
// unpacked from the stream both hold what the stream holds; a font changed
// and a font removed are named in stream order; --to-stdout gives the bytes
// unpacking writes. Every run ends alike at 1, 2 and 6 cores.
TEST(CliUnpackOptions, CompareRealTrees)
{
    const std::vector<std::string> fonts = installed_fonts();
    if (fonts.size() < 10)
        GTEST_SKIP() << "needs fonts-urw-base35, lmodern and tex-gyre";
    cli::Scratch work;
    std::string list;
    for (const std::string& f : fonts)
        list += f + "\n";
    cli::write_file(work / "list", list);
    cli::Run pack;
    pack.cwd = "/usr/share";
    pack.args = {"--files-from", work / "list"};
    const cli::Result packed = cli::run(QXFPACK_PATH, pack);
    ASSERT_EQ(packed.status, 0) << packed.err;
    cli::write_file(work / "fonts.qxf", packed.out);

    cli::Run unpack;
    unpack.args = {"--quiet", "--directory", work / "restored", work / "fonts.qxf"};
    ASSERT_EQ(mkdir((work / "restored").c_str(), 0755), 0);
    const cli::Result restored = cli::run(QXFUNPACK_PATH, unpack);
    ASSERT_EQ(restored.status, 0) << restored.err;

    // Runs a comparison at each core count; all must agree.
    auto compare = [&](const std::string& tree) {
        cli::Result first;
        for (int cores : core_counts) {
            SCOPED_TRACE(std::to_string(cores) + " cores");
            cli::Run run;
            run.args = {"--compare", "--directory", tree, work / "fonts.qxf"};
            run.cores = cores;
            const cli::Result r = cli::run(QXFUNPACK_PATH, run);
            if (cores == 1) {
                first = r;
            } else {
                EXPECT_EQ(r.status, first.status);
                EXPECT_EQ(r.err, first.err);
            }
            EXPECT_EQ(r.out, "");
        }
        return first;
    };
    for (const std::string& tree : {std::string("/usr/share"), work / "restored"}) {
        SCOPED_TRACE(tree);
        const cli::Result r = compare(tree);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }

    // One font's bytes out of the stream, as unpacking wrote them, for a
    // font that unpacking changes (its framing) and one it does not.
    for (const std::string& path : {fonts.front(), fonts[fonts.size() / 2]}) {
        SCOPED_TRACE(path);
        cli::Run one;
        one.args = {"--to-stdout", "--quiet", "--only", path, work / "fonts.qxf"};
        const cli::Result r = cli::run(QXFUNPACK_PATH, one);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == cli::read_file(work / "restored/" + path));
    }

    // A byte of a font's name changed: still a font, another body.
    const std::string changed = fonts[fonts.size() / 3];
    const std::string removed = fonts[2 * fonts.size() / 3];
    std::string bytes = cli::read_file(work / "restored/" + changed).value();
    const std::size_t at = bytes.find("/FontName");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 12] ^= 1;
    cli::write_file(work / "restored/" + changed, bytes);
    ASSERT_EQ(unlink((work / "restored/" + removed).c_str()), 0);
    const std::map<std::string, std::string> before = cli::snapshot(work / "restored");
    const cli::Result r = compare(work / "restored");
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.err, "qxfunpack: " + changed + ": contents differ\nqxfunpack: " + removed +
                         ": cannot fopen()\nqxfunpack: 2 of " + std::to_string(fonts.size()) +
                         " fonts differ\n");
    EXPECT_TRUE(cli::snapshot(work / "restored") == before);
}

// --list and --quiet, from here on: on the sample fonts.

using cli::from_stdin;
using samples::minimal;
using samples::rd_font;
using samples::Sample;
using samples::tiny_font;

cli::Result unpack(const cli::Run& run)
{
    return cli::run(QXFUNPACK_PATH, run);
}

const std::string plain_text = samples::plain_text();

// The cores a listing runs on in the tests: one, which reads and rebuilds
// one record at a time, and several, which read ahead and rebuild side by
// side.
const unsigned listing_cores[] = {1, 4};

// A listing reads and checks every record as unpacking does, and prints the
// path of each where unpacking prints its line; it fails where unpacking
// into an empty folder fails, after listing that record's path, and touches
// no file: not even the ones the stream names.
TEST(CliUnpackOptions, List)
{
    const Sample s = minimal();
    const Sample rd = rd_font();
    const Sample tiny = tiny_font();
    // Records that list fine, ahead of each failure so that it comes after
    // records read ahead.
    const std::string lead = record("a.pfb", s.body) + record("/sub/b.pfb", rd.body) +
                             record("c\033[2J.pfb", tiny.body) + record("d/e/f.pfb", tiny.body) +
                             record("a.pfb", tiny.body) + record("./g.pfb", s.body);
    const std::string lead_out = "a.pfb\nsub/b.pfb\nc\\033[2J.pfb\nd/e/f.pfb\na.pfb\n./g.pfb\n";
    const std::string tail = record("z.pfb", s.body);
    const std::string cannot = "qxfunpack: cannot rewrite outfile\n";
    struct Case {
        std::string label;
        std::string stream;  // standard input, and in.qxf
        int status;
        std::string out;
        std::string err = "";
        std::vector<std::string> args = {"--list"};
    };
    const std::vector<Case> cases = {
        {"several records", lead + tail, 0, lead_out + "z.pfb\n"},
        {"the stream as an operand", lead, 0, lead_out, "", {"--list", "in.qxf"}},
        {"a stream named --help, after --", lead, 0, lead_out, "", {"--list", "--", "--help"}},
        {"an empty stream", "", 0, ""},
        {"an unsafe name", lead + record("sub/../../x.pfb", s.body) + tail, 15,
         lead_out + "sub/../../x.pfb\n", "qxfunpack: unsafe filename\n"},
        {"a cut body", lead + "%!qxf 500 f.pfb\nshort", 8, lead_out + "f.pfb\n",
         "qxfunpack: EOF inside .qxf content\n"},
        {"a bad body", lead + record("f.pfb", plain_text + "\ne\n/a 3 -|xyz\n") + tail, 12,
         lead_out + "f.pfb\n", "qxfunpack: bad charstring lead\n"},
        {"a plain part too short", lead + record("f.pfb", std::string(31, 'p') + "\ne\n") + tail,
         14, lead_out + "f.pfb\n", "qxfunpack: plain part too short\n"},
        {"a stray byte after the records", lead + "\n", 2, lead_out,
         "qxfunpack: stdin is not a .qxf\n"},
        {"a name too long", lead + "%!qxf 5 " + std::string(80, 'n') + "\n12345", 5, lead_out,
         "qxfunpack: filename too long\n"},
        {"a name that is only a slash", lead + record("/", s.body) + tail, 9, lead_out + "\n",
         cannot},
        {"a name ending in a slash", lead + record("h/", s.body) + tail, 9, lead_out + "h/\n",
         cannot},
        {"a name ending in a dot component", lead + record("h/.", s.body) + tail, 9,
         lead_out + "h/.\n", cannot},
        {"an earlier file in the way of a folder", lead + record("a.pfb/x", s.body) + tail, 9,
         lead_out + "a.pfb/x\n", cannot},
        {"an earlier folder in the way of a file", lead + record("d//e", s.body) + tail, 9,
         lead_out + "d//e\n", cannot},
        {"two operands after --list",
         lead,
         16,
         "",
         "qxfunpack: usage: qxfunpack [OPTION]... [STREAM]\n",
         {"--list", "in.qxf", "x"}},
        {"three operands after --list",
         lead,
         16,
         "",
         "qxfunpack: usage: qxfunpack [OPTION]... [STREAM]\n",
         {"--list", "in.qxf", "x", "y"}},
        {"a stream that cannot be opened",
         lead,
         13,
         "",
         "qxfunpack: cannot fopen(): missing.qxf\n",
         {"--list", "missing.qxf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // What unpacking the same stream into an empty folder shows: the
        // listing fails the same way and lists the paths of its lines.
        if (c.args.size() == 1) {
            cli::Scratch empty;
            cli::Result u = unpack(from_stdin(c.stream, empty.path()));
            EXPECT_EQ(u.status, c.status);
            std::string lines, paths;
            for (std::size_t at = 0, end; (end = u.err.find('\n', at)) != std::string::npos;
                 at = end + 1) {
                const std::string line = u.err.substr(at, end - at);
                const std::size_t open = line.find('('), close = line.rfind(')');
                if (line.starts_with("extracting filename=(") && close != std::string::npos)
                    paths += line.substr(open + 1, close - open - 1) + "\n";
                else
                    lines += line + "\n";
            }
            EXPECT_EQ(paths, c.out);
            EXPECT_EQ(lines, c.err);
        }
        for (unsigned cores : listing_cores) {
            for (cli::StdinKind kind : {cli::StdinKind::file, cli::StdinKind::pipe}) {
                SCOPED_TRACE(std::to_string(cores) + " cores, standard input a " +
                             (kind == cli::StdinKind::pipe ? "pipe" : "file"));
                cli::Scratch dir;
                // Files at names the stream lists, and the stream itself.
                cli::write_file(dir / "a.pfb", "precious\n", 0600);
                cli::make_parents(dir / "sub/b.pfb");
                cli::write_file(dir / "sub/b.pfb", "kept\n");
                cli::write_file(dir / "in.qxf", c.stream);
                cli::write_file(dir / "--help", c.stream);
                const Tree before = cli::snapshot(dir.path());
                cli::Run run;
                run.cwd = dir.path();
                run.args = c.args;
                run.cores = cores;
                run.stdin_kind = kind;
                // An operand, when there is one, is what must be read.
                run.stdin_bytes = c.args.size() == 1 ? c.stream : record("w.pfb", s.body);
                cli::Result r = unpack(run);
                EXPECT_EQ(r.status, c.status);
                EXPECT_EQ(r.out, c.out);
                EXPECT_EQ(r.err, c.err);
                EXPECT_EQ(cli::snapshot(dir.path()), before);
                EXPECT_EQ(cli::mode_of(dir / "a.pfb"), 0600u);
            }
        }
    }
}

// A listing shows a record's path as soon as its header has arrived, as
// unpacking shows its line, while the rest of a piped stream is slow.
TEST(CliUnpackOptions, ListShowsEachPathAtOnce)
{
    const Sample s = minimal();
    for (unsigned cores : listing_cores) {
        SCOPED_TRACE(std::to_string(cores) + " cores");
        cli::Scratch dir;
        cli::Scratch logs;
        const std::string out_path = logs / "stdout";
        const std::string err_path = logs / "stderr";
        int in[2];
        ASSERT_EQ(pipe(in), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            cpu_set_t mine, set;
            CPU_ZERO(&set);
            sched_getaffinity(0, sizeof mine, &mine);
            for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < int(cores); ++cpu)
                if (CPU_ISSET(cpu, &mine)) {
                    CPU_SET(cpu, &set);
                    ++taken;
                }
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
                sched_setaffinity(0, sizeof set, &set) != 0)
                _exit(126);
            dup2(in[0], 0);
            close(in[0]);
            close(in[1]);
            if (chdir(dir.path().c_str()) != 0)
                _exit(126);
            execl(QXFUNPACK_PATH, QXFUNPACK_PATH, "--list", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        auto send = [&](const std::string& bytes) {
            return write(in[1], bytes.data(), bytes.size()) == ssize_t(bytes.size());
        };
        auto shows = [&](const std::string& want) {
            for (int i = 0; i < 3000; ++i) {
                if (cli::read_file(out_path) == want)
                    return true;
                usleep(10000);
            }
            return false;
        };
        const std::string second = record("b.pfb", s.body);
        EXPECT_TRUE(send(record("a.pfb", s.body) + second.substr(0, second.size() / 2)));
        EXPECT_TRUE(shows("a.pfb\nb.pfb\n")) << cli::read_file(out_path).value_or("");
        EXPECT_TRUE(send(second.substr(second.size() / 2) + "%!qxf 5"));
        close(in[1]);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 4);
        EXPECT_EQ(cli::read_file(out_path), "a.pfb\nb.pfb\n");
        EXPECT_EQ(cli::read_file(err_path), "qxfunpack: incomplete filename\n");
        EXPECT_EQ(cli::snapshot(dir.path()), Tree{});
    }
}

// --quiet unpacks exactly as a run without it, on one core and on several:
// the same files, status, failure and place left in the input; only the
// informational lines are gone, so a record's own failure names the record
// itself. More than one operand after it is refused before anything is
// read.
TEST(CliUnpackOptions, Quiet)
{
    const Sample s = minimal();
    const Sample rd = rd_font();
    const Sample tiny = tiny_font();
    const std::string good =
        record("a.pfb", s.body) + record("sub/b.pfb", rd.body) + record("a.pfb", tiny.body);
    const std::string usage = "qxfunpack: usage: qxfunpack [OPTION]... [STREAM]\n";
    struct Case {
        const char* label;
        std::string stream;             // standard input, and in.qxf and --list
        std::vector<std::string> args;  // after --quiet
        int status;
        std::string err;
        // A record's own failure, which --quiet names by the record's path:
        // as a run without it shows it after that record's line.
        std::string path = "";
    };
    const std::vector<Case> cases = {
        {"a good stream", good, {}, 0, ""},
        {"a good stream as the operand", good, {"in.qxf"}, 0, ""},
        {"a stream named --list, after --", good, {"--", "--list"}, 0, ""},
        {"a bad body after good records",
         good + record("f.pfb", plain_text + "\ne\n/a 3 -|xyz\n") + record("z.pfb", s.body),
         {},
         12,
         "qxfunpack: f.pfb: bad charstring lead\n",
         "f.pfb"},
        {"an unsafe name",
         good + record("../x.pfb", s.body),
         {},
         15,
         "qxfunpack: ../x.pfb: unsafe filename\n",
         "../x.pfb"},
        {"a cut body",
         good + "%!qxf 500 f.pfb\nshort",
         {},
         8,
         "qxfunpack: f.pfb: EOF inside .qxf content\n",
         "f.pfb"},
        {"a folder where a font goes",
         good + record("sub", s.body),
         {},
         9,
         "qxfunpack: sub: cannot rewrite outfile\n",
         "sub"},
        {"a path shown escaped",
         good + record("e\033.pfb", plain_text),
         {},
         10,
         "qxfunpack: e\\033.pfb: incomplete plain part\n",
         "e\\033.pfb"},
        {"a stray byte after the records", good + "\n", {}, 2, "qxfunpack: stdin is not a .qxf\n"},
        {"a stream that cannot be opened",
         good,
         {"missing.qxf"},
         13,
         "qxfunpack: cannot fopen(): missing.qxf\n"},
        {"two operands after --quiet", good, {"in.qxf", "x"}, 16, usage},
        {"three operands after --quiet", good, {"in.qxf", "x", "y"}, 16, usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (unsigned cores : listing_cores) {
            SCOPED_TRACE(std::to_string(cores) + " cores");
            auto run_in = [&](const cli::Scratch& dir, bool quiet) {
                cli::write_file(dir / "in.qxf", c.stream);
                cli::write_file(dir / "--list", c.stream);
                // An operand, when there is one, is what must be read.
                cli::Run run =
                    from_stdin(c.args.empty() ? c.stream : record("w.pfb", s.body), dir.path());
                run.args = c.args;
                if (quiet)
                    run.args.insert(run.args.begin(), "--quiet");
                else if (!run.args.empty() && run.args[0] == "--")
                    run.args = {"./" + run.args[1]};  // the same file, with no option before it
                run.cores = int(cores);
                return unpack(run);
            };
            cli::Scratch dir;
            const cli::Result r = run_in(dir, true);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, "");
            if (c.status == 16) {
                EXPECT_EQ(r.file_left, (long long)(record("w.pfb", s.body).size()));
                EXPECT_EQ(cli::snapshot(dir.path()).size(), 2u);  // in.qxf and --list
                continue;
            }
            cli::Scratch plain_dir;
            const cli::Result plain = run_in(plain_dir, false);
            std::string plain_failure;
            for (std::size_t at = 0, end; (end = plain.err.find('\n', at)) != std::string::npos;
                 at = end + 1)
                if (!plain.err.substr(at, end - at).starts_with("extracting filename=("))
                    plain_failure += plain.err.substr(at, end + 1 - at);
            if (c.status != 13) {
                EXPECT_NE(plain.err, plain_failure);  // a run without --quiet shows its lines
            }
            const std::string prefix = "qxfunpack: ";
            EXPECT_EQ(r.err, c.path.empty()
                                 ? plain_failure
                                 : prefix + c.path + ": " + plain_failure.substr(prefix.size()));
            EXPECT_EQ(r.status, plain.status);
            EXPECT_EQ(r.file_left, plain.file_left);
            const Tree written = cli::snapshot(dir.path());
            EXPECT_EQ(written, cli::snapshot(plain_dir.path()));
            if (c.status == 0) {
                EXPECT_EQ(written.at("a.pfb"), tiny.font);
                EXPECT_EQ(written.at("sub/b.pfb"), rd.font);
            }
        }
    }
}

}  // namespace
