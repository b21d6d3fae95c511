// SPDX-License-Identifier: MIT
// Generator of samples/sample.pfb, the project's own Type 1 font: /QxfSample
// with a few straight-edged glyphs, made from the outline table below by a
// small charstring encoder, and checks of that font against independent
// consumers.
//
//   make_sample OUT.pfb                  write the font
//   make_sample --check-disasm FONT.pfb  t1disasm must show every charstring
//                                        exactly as encoded here
//   make_sample --check-render FONT.pfb  Ghostscript must draw each glyph with
//                                        the ink area and advance of its outline
//
// The checks exit 77 when their tool is not installed, so ctest reports them
// as skipped.
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "reference.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Both checks return this through main unchanged, apart from 0 for a match and 1 for a failure.
constexpr int skipped = 77;

// ---- outlines -----------------------------------------------------------

struct Point {
    int x, y;
};
using Contour = std::vector<Point>;  // absolute; outer contours anticlockwise

struct Glyph {
    const char* name;
    // Contour points already include the side bearing: for each inked glyph sb is the smallest x
    // of its points, such as 20 for T. Nothing derives it, so a changed outline needs its sb
    // changed by hand.
    int sb, width;
    std::vector<Contour> contours;
};

// The one source for the font and for both checks. Its order matters: the render check pairs page
// i and printed advance i with entry i.
const std::vector<Glyph>& glyphs()
{
    static const std::vector<Glyph> table = {
        {".notdef", 0, 500, {}},
        {"space", 0, 250, {}},
        {"I", 60, 240, {{{60, 0}, {180, 0}, {180, 700}, {60, 700}}}},
        {"L", 60, 520, {{{60, 0}, {480, 0}, {480, 90}, {150, 90}, {150, 700}, {60, 700}}}},
        {"T", 20, 560,
         {{{235, 0}, {325, 0}, {325, 610}, {540, 610}, {540, 700}, {20, 700}, {20, 610},
           {235, 610}}}},
        {"H", 60, 640,
         {{{60, 0}, {150, 0}, {150, 310}, {490, 310}, {490, 0}, {580, 0}, {580, 700},
           {490, 700}, {490, 400}, {150, 400}, {150, 700}, {60, 700}}}},
        // An octagonal O: the counter runs clockwise so that it stays unfilled.
        {"O", 40, 700,
         {{{220, -10}, {480, -10}, {660, 170}, {660, 530}, {480, 710}, {220, 710}, {40, 530},
           {40, 170}},
          {{270, 80}, {130, 220}, {130, 480}, {270, 620}, {430, 620}, {570, 480}, {570, 220},
           {430, 80}}}},
        {"period", 70, 250, {{{70, 0}, {180, 0}, {180, 110}, {70, 110}}}},
    };
    return table;
}

// Signed area by the shoelace formula: anticlockwise counts as ink, a
// clockwise counter inside it as a hole.
double ink_area(const Glyph& g)
{
    double twice = 0;
    for (const Contour& c : g.contours)
        for (std::size_t i = 0; i < c.size(); ++i) {
            const Point& a = c[i];
            // The modulo pairs the last point with the first, since a contour doesn't repeat its
            // starting point.
            const Point& b = c[(i + 1) % c.size()];
            twice += double(a.x) * b.y - double(b.x) * a.y;
        }
    return twice / 2;
}

// ---- charstring encoding ------------------------------------------------

// A charstring both as bytes and as the words a disassembler prints.
struct Program {
    // num and cmd extend both members together. Code that adds bytes without the matching word
    // would make the disassembly check compare against the wrong text.
    Bytes code;
    std::vector<std::string> words;
};

// Picks the shortest Type 1 form that holds v, as the first byte tells a decoder how many bytes
// follow.
void num(Program& p, int v)
{
    if (v >= -107 && v <= 107) {
        // One byte: -107 becomes 32 and 107 becomes 246. Values below 32 stay free for commands.
        p.code.push_back(std::uint8_t(v + 139));
    } else if (v >= 108 && v <= 1131) {
        // Two bytes: 700 leaves 592 after subtracting 108, which is 2 * 256 + 80, so the bytes are
        // 249 and 80.
        p.code.push_back(std::uint8_t((v - 108) / 256 + 247));
        p.code.push_back(std::uint8_t((v - 108) % 256));
    } else if (v >= -1131 && v <= -108) {
        // The same on the magnitude: -520 leaves 412, which is 1 * 256 + 156, so the bytes are 252
        // and 156.
        p.code.push_back(std::uint8_t((-v - 108) / 256 + 251));
        p.code.push_back(std::uint8_t((-v - 108) % 256));
    } else {
        // The marker 255 and four bytes, highest first, in two's complement. The present outlines
        // stay within 1131 either way and don't reach this branch.
        p.code.push_back(255);
        for (int shift = 24; shift >= 0; shift -= 8)
            p.code.push_back(std::uint8_t(std::uint32_t(v) >> shift));
    }
    p.words.push_back(std::to_string(v));
}

struct Command {
    const char* name;
    int code;  // escaped commands as 12 * 256 + second byte
};

constexpr Command hsbw{"hsbw", 13}, rmoveto{"rmoveto", 21}, rlineto{"rlineto", 5},
    closepath{"closepath", 9}, endchar{"endchar", 14}, return_{"return", 11},
    callothersubr{"callothersubr", 12 * 256 + 16}, pop{"pop", 12 * 256 + 17},
    setcurrentpoint{"setcurrentpoint", 12 * 256 + 33};

void cmd(Program& p, Command c)
{
    // An escaped command takes two bytes: callothersubr is 12 * 256 + 16 and comes out as 12, 16.
    // A plain command is below 256, so the remainder is the code itself.
    if (c.code >= 256)
        p.code.push_back(12);
    p.code.push_back(std::uint8_t(c.code % 256));
    p.words.push_back(c.name);
}

Program outline_program(const Glyph& g)
{
    Program p;
    num(p, g.sb);
    num(p, g.width);
    cmd(p, hsbw);
    Point at{g.sb, 0};
    for (const Contour& c : g.contours) {
        // Reads c[0], so a contour in the table must have at least one point; a blank glyph has no
        // contours instead of an empty one.
        num(p, c[0].x - at.x);
        num(p, c[0].y - at.y);
        cmd(p, rmoveto);
        for (std::size_t i = 1; i < c.size(); ++i) {
            num(p, c[i].x - c[i - 1].x);
            num(p, c[i].y - c[i - 1].y);
            cmd(p, rlineto);
        }
        // Unlike PostScript's, this closepath leaves the current point at
        // the contour's last point.
        cmd(p, closepath);
        // The next contour moves relative to this point. The counter of O starts at (270, 80)
        // after the outer contour ended at (40, 170), so its rmoveto is 230 -90.
        at = c.back();
    }
    cmd(p, endchar);
    return p;
}

// Subrs 0 to 3 as every Type 1 font carries them: flex end, flex start,
// flex point, and the plain return that hint replacement relies on.
std::vector<Program> standard_subrs()
{
    std::vector<Program> s(4);
    // callothersubr takes the argument count and then the procedure number from the stack: three
    // arguments for number 0. The two pops bring back the end point that setcurrentpoint then
    // takes. No outline here calls any of these four.
    for (int v : {3, 0}) num(s[0], v);
    cmd(s[0], callothersubr);
    cmd(s[0], pop);
    cmd(s[0], pop);
    cmd(s[0], setcurrentpoint);
    cmd(s[0], return_);
    for (int v : {0, 1}) num(s[1], v);
    cmd(s[1], callothersubr);
    cmd(s[1], return_);
    for (int v : {0, 2}) num(s[2], v);
    cmd(s[2], callothersubr);
    cmd(s[2], return_);
    cmd(s[3], return_);
    return s;
}

// ---- font file ----------------------------------------------------------

void append(Bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }
void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// Takes its data by value because the reference cipher works in place; the caller's bytes stay
// plain.
Bytes encrypt(Bytes data, std::uint16_t key)
{
    reference::encrypt(data.data(), data.size(), key);
    return data;
}

// Must agree with /lenIV in private_start, which tells a reader how many decrypted bytes to drop
// before the first command.
constexpr int len_iv = 4;

// "N -| <N encrypted bytes>" with zero lead bytes.
Bytes charstring_entry(const Program& p)
{
    Bytes plain(len_iv, 0);
    append(plain, p.code);
    Bytes out;
    // The count includes the lead bytes, as readstring must take exactly that many. Subr 3 is a
    // single byte of code, so its entry begins with "5 -| ". The caller adds the closing "|" or
    // "|-".
    append(out, std::to_string(plain.size()) + " -| ");
    append(out, encrypt(plain, 4330));
    return out;
}

// Ends right after eexec and its newline, because the encrypted block must follow at once. The
// FontBBox is written out by hand: x from 20 (T) to 660 (O), y from -10 to 710 (O).
const char* const cleartext =
    "%!PS-AdobeFont-1.0: QxfSample 001.000\n"
    "%%Title: QxfSample\n"
    "% A test font generated by the qxf project's make_sample.\n"
    "12 dict begin\n"
    "/FontInfo 9 dict dup begin\n"
    "/version (001.000) readonly def\n"
    "/Notice (Generated sample font of the qxf project) readonly def\n"
    "/FullName (Qxf Sample) readonly def\n"
    "/FamilyName (Qxf Sample) readonly def\n"
    "/Weight (Regular) readonly def\n"
    "/ItalicAngle 0 def\n"
    "/isFixedPitch false def\n"
    "/UnderlinePosition -100 def\n"
    "/UnderlineThickness 50 def\n"
    "end readonly def\n"
    "/FontName /QxfSample def\n"
    "/Encoding StandardEncoding def\n"
    "/PaintType 0 def\n"
    "/FontType 1 def\n"
    "/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n"
    "/FontBBox {20 -10 660 710} readonly def\n"
    "currentdict end\n"
    "currentfile eexec\n";

// Leaves the font dictionary, another reference to it, /Private and the new dictionary on the
// operand stack; the end of the section built in font_file depends on that order. The -|, |- and |
// defined here are the operators the entries below use.
const char* const private_start =
    "dup /Private 16 dict dup begin\n"
    "/RD{string currentfile exch readstring pop}executeonly def\n"
    "/ND{noaccess def}executeonly def\n"
    "/NP{noaccess put}executeonly def\n"
    "/-|{string currentfile exch readstring pop}executeonly def\n"
    "/|-{noaccess def}executeonly def\n"
    "/|{noaccess put}executeonly def\n"
    "/BlueValues [-10 0 700 710] def\n"
    "/StdHW [90] def\n"
    "/StdVW [90] def\n"
    "/lenIV 4 def\n"
    "/MinFeature {16 16} def\n"
    "/password 5839 def\n";

// One PFB segment: 128, the type (1 for text, 2 for binary) and the length in four bytes, lowest
// first. A length of 300 is written 44 1 0 0.
Bytes block(std::uint8_t type, const Bytes& data)
{
    Bytes out = {128, type};
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(std::uint8_t(data.size() >> shift));
    append(out, data);
    return out;
}

Bytes font_file()
{
    Bytes eexec(4, 0);  // zero lead bytes: the form a qxf round trip keeps
    append(eexec, private_start);
    const std::vector<Program> subrs = standard_subrs();
    append(eexec, "/Subrs " + std::to_string(subrs.size()) + " array\n");
    for (std::size_t i = 0; i < subrs.size(); ++i) {
        append(eexec, "dup " + std::to_string(i) + " ");
        append(eexec, charstring_entry(subrs[i]));
        append(eexec, " |\n");
    }
    // Here "2 index" reaches past the private dictionary and its name to the font dictionary, so
    // CharStrings goes into the font and not into Private.
    append(eexec, "|-\n2 index /CharStrings " + std::to_string(glyphs().size()) +
                      " dict dup begin\n");
    for (const Glyph& g : glyphs()) {
        append(eexec, std::string("/") + g.name + " ");
        append(eexec, charstring_entry(outline_program(g)));
        append(eexec, " |-\n");
    }
    // The two ends close CharStrings and Private, and the two puts store them in the font
    // dictionary, in that order. The mark pushed before closefile is what cleartomark in the
    // trailer looks for.
    append(eexec, "end\nend\nreadonly put\nnoaccess put\n"
                  "dup/FontName get exch definefont pop\nmark currentfile closefile\n");

    // The customary 512 zeros, as eight lines of 64, which cleartomark then discards from the
    // stack.
    std::string trailer;
    for (int i = 0; i < 8; ++i)
        trailer += std::string(64, '0') + "\n";
    trailer += "cleartomark\n";

    Bytes out = block(1, Bytes(cleartext, cleartext + std::string(cleartext).size()));
    // Encrypted as one run once it is complete, because each cipher byte depends on those before
    // it. The charstrings inside are thus encrypted twice, with different keys.
    append(out, block(2, encrypt(eexec, 55665)));
    append(out, block(1, Bytes(trailer.begin(), trailer.end())));
    // The end marker has no length field, so block can't write it.
    append(out, Bytes{128, 3});
    return out;
}

// ---- checks against independent consumers -------------------------------

bool have(const char* tool)
{
    // The name goes into the shell line as it stands and must be a plain word. The shell's own
    // "command -v" finds the tool without running it.
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

// Single quotes keep the shell from reading anything inside; a quote in the text closes the
// string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Appends to out and doesn't clear it. True needs exit status 0, but out also holds what a failed
// command printed, which check_render shows.
bool run_capture(const std::string& command, std::string& out)
{
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return false;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    return pclose(p) == 0;
}

std::vector<std::string> split_words(const std::string& s)
{
    std::vector<std::string> words;
    std::string w;
    // The added space ends the last word, so no separate step is needed after the loop. Runs of
    // blanks give no empty words.
    for (char c : s + " ") {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!w.empty())
                words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    return words;
}

std::string join(const std::vector<std::string>& words)
{
    std::string s;
    for (const std::string& w : words)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

// t1disasm decrypts both layers itself; each "/name {" or "dup N {" opens a
// charstring that a line starting with "}" closes.
int check_disasm(const std::string& font)
{
    if (!have("t1disasm")) {
        std::fprintf(stderr, "t1disasm is not installed (Debian package t1utils)\n");
        return skipped;
    }
    std::string text;
    if (!run_capture("t1disasm " + quoted(font), text)) {
        std::fprintf(stderr, "t1disasm failed on %s\n", font.c_str());
        return 1;
    }
    std::map<std::string, std::string> found;
    std::string current, body;
    bool inside = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // A last line without a newline still counts; pos then lands past the end and stops the
        // loop.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        std::vector<std::string> w = split_words(line);
        // "/I {" opens the entry "/I" and "dup 0 {" opens "Subr 0", the same keys that expected
        // uses. The inside flag keeps lines of a body from being taken for an opening.
        if (!inside && w.size() >= 2 && w.back() == "{" &&
            (w.size() == 2 ? w[0][0] == '/' : w.size() == 3 && w[0] == "dup")) {
            current = w.size() == 2 ? w[0] : "Subr " + w[1];
            body.clear();
            inside = true;
        } else if (inside && !w.empty() && w[0] == "}") {
            found[current] = body;
            inside = false;
        } else if (inside) {
            // Joins all lines of a body with single spaces, so only the order of the words counts
            // and not how the tool breaks lines.
            body += (body.empty() ? "" : " ") + join(w);
        }
    }

    // Computed afresh from the table and not read from the font, so a font written from an older
    // table fails here.
    std::map<std::string, std::string> expected;
    std::vector<Program> subrs = standard_subrs();
    for (std::size_t i = 0; i < subrs.size(); ++i)
        expected["Subr " + std::to_string(i)] = join(subrs[i].words);
    for (const Glyph& g : glyphs())
        expected[std::string("/") + g.name] = join(outline_program(g).words);

    int bad = 0;
    for (const auto& [name, words] : expected) {
        auto it = found.find(name);
        if (it == found.end()) {
            std::fprintf(stderr, "%s: missing from the disassembly\n", name.c_str());
            ++bad;
        } else if (it->second != words) {
            std::fprintf(stderr, "%s:\n  expected %s\n  t1disasm %s\n", name.c_str(),
                         words.c_str(), it->second.c_str());
            ++bad;
        }
    }
    // The loop above looks only at expected names; the count also catches charstrings the font has
    // beyond the 4 subrs and 8 glyphs.
    if (found.size() != expected.size()) {
        std::fprintf(stderr, "%zu charstrings in the disassembly, %zu expected\n", found.size(),
                     expected.size());
        ++bad;
    }
    if (text.find("/FontName /QxfSample def") == std::string::npos) {
        std::fprintf(stderr, "no /FontName /QxfSample in the disassembly\n");
        ++bad;
    }
    if (!bad)
        std::printf("t1disasm shows all %zu charstrings as encoded\n", expected.size());
    return bad ? 1 : 0;
}

constexpr int page = 320;           // pixels square, at 72 dpi
// At 72 dpi a point is a pixel, so scale * 1000 gives the 400 point size used below. The origin
// and this scale keep each glyph on the page: the top of O is at 30 + 710 * 0.4 = 314 of 320
// pixels.
constexpr double scale = 0.4;       // pixels per font unit
constexpr int origin_x = 20, origin_y = 30;

// Ghostscript renders one glyph per page and prints each advance; the dark
// pixels of each page must match the outline's area.
int check_render(const std::string& font)
{
    if (!have("gs")) {
        std::fprintf(stderr, "gs is not installed (Debian package ghostscript)\n");
        return skipped;
    }
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char dir[] = "/tmp/qxf-sample-XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string pgm = std::string(dir) + "/pages.pgm";
    const std::string ps_path = std::string(dir) + "/show.ps";
    // A missing font would be replaced silently, so the program compares the FontName and quits
    // with status 1, which run_capture reports as failure.
    std::string ps = "(" + font + ") (r) file .loadfont\n"
                     "/QxfSample findfont dup /FontName get /QxfSample ne\n"
                     "{ (substituted) = 1 .quit } if\n" +
                     std::to_string(int(scale * 1000)) + " scalefont setfont\n";
    for (const Glyph& g : glyphs())
        ps += std::to_string(origin_x) + " " + std::to_string(origin_y) + " moveto /" +
              g.name + " glyphshow currentpoint pop " + std::to_string(origin_x) +
              " sub ==\nshowpage\n";
    FILE* f = std::fopen(ps_path.c_str(), "w");
    // fclose comes before gs starts, so that the buffered program is on disk when gs reads it.
    if (!f || std::fputs(ps.c_str(), f) < 0 || std::fclose(f) != 0) {
        std::perror(ps_path.c_str());
        return 1;
    }
    std::string advances;
    // All pages go to one file, one image after another. Standard error joins the advances, so a
    // failure can be shown; a stray warning would add words and upset the count checked at the
    // end.
    bool ran = run_capture("gs -q -dNOPAUSE -dBATCH -sDEVICE=pgmraw -r72 -g" +
                               std::to_string(page) + "x" + std::to_string(page) +
                               " --permit-file-read=" + quoted(font) + " -sOutputFile=" +
                               quoted(pgm) + " " + quoted(ps_path) + " 2>&1",
                           advances);

    Bytes image;
    if (FILE* in = std::fopen(pgm.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(in)) != EOF)
            image.push_back(std::uint8_t(c));
        std::fclose(in);
    }
    // Cleans up before looking at ran, so a failed run leaves nothing behind either. The files go
    // first, as rmdir removes only an empty directory.
    std::remove(pgm.c_str());
    std::remove(ps_path.c_str());
    rmdir(dir);
    if (!ran) {
        std::fprintf(stderr, "gs failed:\n%s", advances.c_str());
        return 1;
    }

    std::vector<std::string> widths = split_words(advances);
    int bad = 0;
    // Runs on through the whole file: each turn of the loop consumes one header and its pixels and
    // leaves at on the next page.
    std::size_t at = 0;
    for (std::size_t i = 0; i < glyphs().size(); ++i) {
        const Glyph& g = glyphs()[i];
        // A P5 header "P5\n<w> <h>\n255\n", possibly with comment lines.
        std::vector<std::string> fields;
        while (fields.size() < 4 && at < image.size()) {
            if (image[at] == '#') {
                while (at < image.size() && image[at] != '\n')
                    ++at;
            } else if (std::isspace(image[at])) {
                ++at;
            } else {
                std::string field;
                while (at < image.size() && !std::isspace(image[at]))
                    field += char(image[at++]);
                fields.push_back(field);
            }
        }
        // Skips exactly one byte, since a pixel may itself have the value of a blank.
        ++at;  // the single whitespace byte before the pixels
        const std::size_t pixels = std::size_t(page) * page;
        // The field count is tested first so that the indexing holds, and the size before any
        // pixel is read. A bad page ends the check at once, because the start of the next page is
        // then unknown.
        if (fields.size() != 4 || fields[0] != "P5" || fields[1] != std::to_string(page) ||
            fields[2] != std::to_string(page) || at + pixels > image.size()) {
            std::fprintf(stderr, "%s: no page of %dx%d pixels from gs\n", g.name, page, page);
            return 1;
        }
        std::size_t dark = 0;
        for (std::size_t p = 0; p < pixels; ++p)
            dark += image[at + p] < 128;
        at += pixels;

        const double want = ink_area(g) * scale * scale;
        const double slack = 0.02 * want + 30;
        // -1 stands for an advance that wasn't printed; it can't match, as all widths in the table
        // are positive.
        const double advance = i < widths.size() ? std::atof(widths[i].c_str()) : -1;
        const bool ink_ok = std::fabs(double(dark) - want) <= slack;
        const bool advance_ok = std::fabs(advance - g.width * scale) < 0.01;
        std::printf("%-8s ink %6zu px (outline %8.1f)  advance %6.1f (hsbw %6.1f)%s\n", g.name,
                    dark, want, advance, g.width * scale, ink_ok && advance_ok ? "" : "  WRONG");
        // Ink and advance count separately, and the loop goes on, so one run reports every wrong
        // glyph.
        bad += !ink_ok + !advance_ok;
    }
    if (widths.size() != glyphs().size()) {
        std::fprintf(stderr, "gs printed %zu advances for %zu glyphs: %s\n", widths.size(),
                     glyphs().size(), advances.c_str());
        ++bad;
    }
    return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--check-disasm")
        return check_disasm(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--check-render")
        return check_render(argv[2]);
    // Refuses a leading dash, so that --check-disasm without a font prints the usage and doesn't
    // create a file of that name.
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr,
                     "usage: make_sample OUT.pfb\n"
                     "       make_sample --check-disasm FONT.pfb\n"
                     "       make_sample --check-render FONT.pfb\n");
        return 2;
    }
    const Bytes font = font_file();
    FILE* out = std::fopen(argv[1], "wb");
    // fclose is part of the test because buffered bytes may fail to reach the disk only then.
    if (!out || std::fwrite(font.data(), 1, font.size(), out) != font.size() ||
        std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
