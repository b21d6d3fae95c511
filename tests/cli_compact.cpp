// SPDX-License-Identifier: MIT
// Compact records through the programs: qxfpack --compact on one font and
// on a list, and qxfunpack on streams that mix compact and plain records,
// with --only and --compare, and on compact records that fail. Every
// unpacking run is made at 1, 2 and 6 cores and must end as the one-core
// run does; a compact stream must leave exactly the files that the plain
// stream of the same fonts leaves.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "program_cases.h"
#include "pfb_fixture.h"

namespace {

using Tree = std::map<std::string, std::string>;

std::string rd_font(int padding = 0)
{
    fixture::Font f = fixture::padded_font(padding);
    f.eexec_text = fixture::minimal_eexec_text(" RD ");
    return fixture::text(fixture::pfb(f));
}

std::string dash_font()
{
    return fixture::text(fixture::pfb(fixture::minimal_font()));
}

// RD charstrings, then -| ones: the compact record's one pass finds leads
// of the plain body's walk and rebuilds it again.
std::string both_font()
{
    fixture::Font f = fixture::padded_font(2);
    f.eexec_text = fixture::cat(fixture::minimal_eexec_text(" RD "), fixture::minimal_eexec_text());
    return fixture::text(fixture::pfb(f));
}

// The fonts of the tests, as files in a folder: RD fonts, which compact
// records gain on, a -| font, which stays plain, and a font of both.
const std::map<std::string, std::string>& fonts()
{
    static const std::map<std::string, std::string> f = {
        {"a.pfb", rd_font()},    {"d/x.pfb", dash_font()},    {"d/y.pfb", rd_font(5)},
        {"e/z.pfb", rd_font(9)}, {"e/both.pfb", both_font()},
    };
    return f;
}

void write_fonts(const std::string& dir)
{
    for (const auto& [name, font] : fonts()) {
        cli::make_parents(dir + "/" + name);
        cli::write_file(dir + "/" + name, font);
    }
}

cli::Result pack(const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& list = "")
{
    cli::Run run;
    run.args = args;
    run.cwd = cwd;
    if (!list.empty()) {
        run.stdin_kind = cli::StdinKind::file;
        run.stdin_bytes = list;
    }
    return cli::run(QXFPACK_PATH, run);
}

// The stream of the fonts, one run of qxfpack per font, in the given form.
std::string stream_of(const std::vector<std::string>& names, bool compact)
{
    cli::Scratch dir;
    write_fonts(dir.path());
    std::string stream;
    for (const std::string& name : names) {
        std::vector<std::string> args = {name};
        if (compact)
            args.insert(args.begin(), "--compact");
        cli::Result r = pack(args, dir.path());
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        stream += r.out;
    }
    return stream;
}

const std::vector<std::string> names = {"a.pfb", "d/x.pfb", "d/y.pfb", "e/z.pfb"};

using cli::Outcome;

// qxfunpack on stream, from a file, in a folder that setup prepares, at 1,
// 2 and 6 cores; every run must end as the one-core run, which is returned.
Outcome unpack(const std::string& stream, const std::vector<std::string>& args = {"--quiet"},
               const std::function<void(const std::string&)>& setup = {})
{
    cli::Run run;
    run.args = args;
    run.stdin_kind = cli::StdinKind::file;
    run.stdin_bytes = stream;
    return cli::same_on_core_counts(QXFUNPACK_PATH, run, setup);
}

TEST(CliCompact, PackOneFont)
{
    cli::Scratch dir;
    write_fonts(dir.path());
    cli::Result compact = pack({"--compact", "a.pfb"}, dir.path());
    EXPECT_EQ(compact.status, 0) << compact.err;
    EXPECT_EQ(compact.err, "");
    EXPECT_TRUE(compact.out.starts_with("%!qxc RD ")) << compact.out.substr(0, 40);
    // Nothing to gain: the plain record, byte for byte.
    cli::Result dash = pack({"--compact", "d/x.pfb"}, dir.path());
    EXPECT_EQ(dash.status, 0);
    EXPECT_EQ(dash.out, pack({"d/x.pfb"}, dir.path()).out);
    // Standard input, as without the option.
    cli::Run run;
    run.args = {"--compact"};
    run.cwd = dir.path();
    run.stdin_kind = cli::StdinKind::file;
    run.stdin_bytes = rd_font();
    cli::Result in = cli::run(QXFPACK_PATH, run);
    EXPECT_EQ(in.status, 0);
    EXPECT_TRUE(in.out.starts_with("%!qxc RD ")) << in.out.substr(0, 40);
    EXPECT_NE(in.out.find(" (stdin).pfb\n"), std::string::npos);

    cli::Result two = pack({"--compact", "a.pfb", "d/y.pfb"}, dir.path());
    EXPECT_EQ(two.status, 21);
    EXPECT_EQ(two.err, "qxfpack: usage: qxfpack [--compact] [FONT]\n");
    EXPECT_EQ(two.out, "");
}

TEST(CliCompact, ListRunFailsAsPlainPacking)
{
    // A list with a font that fails and one that is missing: the same lines
    // and status as without the option, and the compact records of the rest.
    cli::Scratch dir;
    write_fonts(dir.path());
    cli::write_file(dir / "bad.pfb", "not a font");
    const std::string list = "a.pfb\nbad.pfb\nd/x.pfb\nmissing.pfb\nd/y.pfb\ne/z.pfb\n";
    cli::Result plain = pack({"--files-from", "-"}, dir.path(), list);
    for (int cores : {1, 6}) {
        SCOPED_TRACE(std::to_string(cores) + " cores");
        cli::Run run;
        run.args = {"--compact", "--files-from", "-"};
        run.cwd = dir.path();
        run.cores = cores;
        run.stdin_kind = cli::StdinKind::file;
        run.stdin_bytes = list;
        cli::Result compact = cli::run(QXFPACK_PATH, run);
        EXPECT_EQ(compact.status, plain.status);
        EXPECT_EQ(compact.err, plain.err);
        EXPECT_EQ(compact.out, stream_of(names, true));
    }
    EXPECT_EQ(plain.status, 22);
}

TEST(CliCompact, MixedStreamUnpacksAsThePlainStream)
{
    // Compact and plain records in one stream, in any order.
    std::string plain = stream_of(names, false) + stream_of({"e/both.pfb"}, false);
    std::string compact = stream_of(names, true) + stream_of({"e/both.pfb"}, true);
    ASSERT_NE(plain, compact);
    std::string mixed = stream_of({"a.pfb", "d/x.pfb"}, true) + stream_of({"d/y.pfb"}, false) +
                        stream_of({"e/both.pfb", "e/z.pfb"}, true);
    Outcome want = unpack(plain);
    ASSERT_EQ(want.status, 0) << want;
    ASSERT_EQ(want.files.size(), 7u) << want;  // two folders, five fonts
    EXPECT_EQ(unpack(compact), want);
    EXPECT_EQ(unpack(mixed), want);

    // The informational line gives the record's own length.
    Outcome verbose = unpack(compact, {});
    std::size_t length = std::stoul(compact.substr(9, compact.find(' ', 9) - 9));
    EXPECT_TRUE(verbose.err.starts_with("extracting filename=(a.pfb) from_len=" +
                                        std::to_string(length) + "\n"))
        << verbose.err;

    // --only takes compact records as plain ones.
    Outcome only = unpack(mixed, {"--quiet", "--only", "d"});
    Outcome plain_only = unpack(plain, {"--quiet", "--only", "d"});
    EXPECT_EQ(only, plain_only);
    EXPECT_EQ(only.files.count("a.pfb"), 0u);
    EXPECT_EQ(only.files.count("d/y.pfb"), 1u);

    // --compare against the fonts they came from: all the same; a font
    // changed on disk differs, whichever record stands for it.
    auto originals = [](const std::string& d) { write_fonts(d); };
    Outcome same = unpack(compact, {"--compare"}, originals);
    EXPECT_EQ(same.status, 0) << same;
    EXPECT_EQ(same.err, "");
    Outcome changed = unpack(mixed, {"--compare"}, [](const std::string& d) {
        write_fonts(d);
        cli::write_file(d + "/e/z.pfb", rd_font(3));
    });
    EXPECT_NE(changed.status, 0) << changed;
    EXPECT_NE(changed.err.find("e/z.pfb"), std::string::npos) << changed;
    EXPECT_EQ(changed.err.find("a.pfb"), std::string::npos) << changed;
}

TEST(CliCompact, FailingCompactRecords)
{
    // Each after a good record, whose file stays.
    const std::string good = stream_of({"a.pfb"}, true);
    const std::string plain_part(40, 'p');
    auto compact = [](const std::string& token, const std::string& name, const std::string& body) {
        return "%!qxc " + token + " " + std::to_string(body.size()) + " " + name + "\n" + body;
    };
    struct Case {
        const char* what;
        std::string record;
        int status;
        std::string message;
    } cases[] = {
        {"the format's own token", compact("-|", "b.pfb", plain_part + "\ne\n"), 2,
         "qxfunpack: stdin is not a .qxf\n"},
        {"a token too long", compact(std::string(33, 'T'), "b.pfb", plain_part + "\ne\n"), 2,
         "qxfunpack: stdin is not a .qxf\n"},
        {"a body cut short", compact("RD", "b.pfb", plain_part + "\ne\n").substr(0, 30), 8,
         "qxfunpack: EOF inside .qxf content\n"},
        {"no marker", compact("RD", "b.pfb", plain_part + "/a 1 RD x\n"), 10,
         "qxfunpack: incomplete plain part\n"},
        {"a bad lead", compact("RD", "b.pfb", plain_part + "\ne\n/a 1 RDx\n"), 12,
         "qxfunpack: bad charstring lead\n"},
        {"data past the end", compact("RD", "b.pfb", plain_part + "\ne\n/a 9 RD x\n"), 12,
         "qxfunpack: bad charstring lead\n"},
        {"a bad -| lead in the text", compact("RD", "b.pfb", plain_part + "\ne\n/a 1 RD x -|x\n"),
         12, "qxfunpack: bad charstring lead\n"},
        {"plain part too short", compact("RD", "b.pfb", "short\ne\n/a 1 RD x\n"), 14,
         "qxfunpack: plain part too short\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = unpack(good + c.record, {});
        EXPECT_EQ(o.status, c.status) << o;
        EXPECT_TRUE(o.err.ends_with(c.message)) << o.err;
        EXPECT_EQ(o.files.count("a.pfb"), 1u) << o;
        EXPECT_EQ(o.files.count("b.pfb"), 0u) << o;
    }
}

}  // namespace
