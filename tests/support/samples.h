// SPDX-License-Identifier: MIT
// Fonts in fixed form and the bodies they pack to, for the program tests.
#ifndef QXF_SAMPLES_H
#define QXF_SAMPLES_H

#include <string>

#include "pfb_fixture.h"

namespace samples {

// A fixed-form font and the body it packs to: the cleartext without its
// final LF, the marker, the eexec text with -| charstrings in plain form.
struct Sample {
    std::string font;
    std::string body;
};

Sample sample(const fixture::Font& f, const fixture::Bytes& eexec_clear);
Sample minimal();
Sample rd_font();
// Large enough that a small file size limit stops its writing midway.
Sample big_font();
// Small enough that nothing reaches the file before the final flush.
Sample tiny_font();

// minimal()'s plain part: its body up to the eexec marker.
const std::string& plain_text();

}  // namespace samples

#endif
