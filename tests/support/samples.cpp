// SPDX-License-Identifier: MIT
// The fonts of samples.h.
#include "samples.h"

namespace samples {

// The font is built from f and the body from eexec_clear, so both must describe the same eexec
// text.
Sample sample(const fixture::Font& f, const fixture::Bytes& eexec_clear)
{
    std::string clear = f.cleartext;
    // Needs cleartext to end in LF; the marker's own leading LF stands in for the one dropped.
    clear.pop_back();
    return {fixture::text(fixture::pfb(f)), clear + "\ne\n" + fixture::text(eexec_clear)};
}

Sample minimal()
{
    return sample(fixture::minimal_font(), fixture::minimal_eexec_text(" -| ", false));
}

Sample rd_font()
{
    fixture::Font f = fixture::minimal_font();
    f.eexec_text = fixture::minimal_eexec_text(" RD ", true);
    // RD charstrings stay encrypted in the body, so one text serves for both.
    return sample(f, f.eexec_text);
}

Sample big_font()
{
    return sample(fixture::padded_font(400), fixture::minimal_eexec_text(" -| ", false));
}

Sample tiny_font()
{
    fixture::Font f = fixture::minimal_font();
    f.cleartext = std::string(40, 'p') + "\n";
    f.eexec_text = fixture::bytes("/x 1 def\n");
    return sample(f, f.eexec_text);
}

const std::string& plain_text()
{
    // Cuts at the first marker, so the cleartext must not hold one itself.
    static const std::string text = minimal().body.substr(0, minimal().body.find("\ne\n"));
    return text;
}

}  // namespace samples
