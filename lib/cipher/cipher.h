// SPDX-License-Identifier: MIT
// The Type 1 cipher: its keys, one chain at a time, and many independent
// runs stepped together. Part of the core's interface: qxfcore.h includes
// this header where the cipher's section stands, after the byte type and
// the instruction-set levels it uses.
//
// The code behind it is lib/cipher/ alone: chain.cpp (one chain), runs.cpp
// (many runs) and the private headers they include.

// Outside the guard, so that this header included first still stands where
// the core header places it: the core header includes it again there, that
// inner pass declares the cipher, and the guard skips the rest of this one.
#include "qxfcore.h"

#ifndef QXF_CIPHER_H
#define QXF_CIPHER_H

#include <cstddef>
#include <cstdint>

namespace qxf {

inline constexpr std::uint16_t eexec_key = 55665;
inline constexpr std::uint16_t charstring_key = 4330;
inline constexpr std::uint16_t cipher_c1 = 52845;
inline constexpr std::uint16_t cipher_c2 = 22719;

// Both directions feed the state with the cipher byte, so decrypting and
// encrypting again with the same key restores every byte.
//
// The functions that have paths for several instruction sets take the level
// to run at, by default cpu_level(); every level gives the same bytes.

// Decrypts bytes in place from key.
void type1_decrypt(byte* bytes, std::size_t count, std::uint16_t key);

// The cipher with the state carried from call to call, so one chain can be
// applied piece by piece: each starts from state and returns the state after
// its last byte. Decryption takes 16 bytes at a time from CpuLevel::sse2 up;
// encryption has one path, a chain cannot be split.
std::uint16_t type1_decrypt_run(byte* bytes, std::size_t count, std::uint16_t state,
                                CpuLevel level = cpu_level());
std::uint16_t type1_encrypt_run(byte* bytes, std::size_t count, std::uint16_t state);

// Encrypts bytes under the charstring chain at charstring_state (by default
// a charstring's start) and feeds the results on through the eexec chain at
// eexec_state, in one pass: the two chains are independent, so their
// latencies overlap. Returns the eexec state. A caller that starts inside a
// charstring passes the state of its chain there.
std::uint16_t type1_encrypt_nested(byte* bytes, std::size_t count, std::uint16_t eexec_state,
                                   std::uint16_t charstring_state = charstring_key);

// One independent run of the cipher: bytes[0, count) encrypted in place from
// state; afterwards state is the state after its last byte.
//
// A run may carry the charstrings inside it: marks is then the first lead
// that mark_charstrings (or mark_led_charstrings) left in the run, and each
// charstring is encrypted under the charstring key on the way, in the same
// pass, as scan_charstrings_eexec does; the four bytes of each mark read
// lead again afterwards.
//
// A run with watch set also reports, in hit, whether the bytes it fed the
// chain (the charstrings as they were encrypted, the rest as it was) hold
// SPACE, "-", "|" anywhere: a compact record's run holds its plain body
// only where its text has no such lead, which the plain body's walk would
// take. hit is set, with state, once the run is done.
struct CipherRun {
    byte* bytes;
    std::size_t count;
    std::uint16_t state;
    byte* marks = nullptr;
    byte lead[4] = {' ', '-', '|', ' '};
    bool watch = false;
    bool hit = false;
};

// Encrypts every run, several at once; byte-identical to type1_encrypt_run on
// each, whatever the lengths (0 included) and the order. Runs must not
// overlap; no byte outside them is read or written. A chain cannot be split
// the way decryption's can, but separate chains can share a loop: each run
// is a lane of 16-bit vector arithmetic, which wraps at 2^16 as the cipher
// does, so while there are runs to fill the lanes the work goes several
// times faster than one chain. A lane goes no faster than a chain, so long
// runs are started first, and as the lanes empty the work moves to fewer
// lanes, the last four runs to chains of their own interleaved in registers
// and the last run to the plain chain: one long run among short ones takes
// what its own chain takes. The scalar level interleaves four chains; SSE2
// steps 16 lanes, two vectors whose chains overlap; AVX2 steps 16 lanes in
// one vector, or 32 in two where more runs than that are short; AVX-512
// steps 32 lanes in one vector where more than 16 runs with charstrings wait.
void type1_encrypt_runs(CipherRun* runs, std::size_t n, CpuLevel level = cpu_level());

// Told of each run as soon as it is done: every byte of it stored and its
// state final, while the other runs go on. A run of no bytes is told of
// before any work. It may not touch the other runs.
class RunEnds {
public:
    virtual void ended(CipherRun& run) = 0;

protected:
    ~RunEnds() = default;
};

// The same, telling ends of each run as it is done, so that what follows a
// run (writing it out, most often) can take it while it is in the cache.
void type1_encrypt_runs(CipherRun* runs, std::size_t n, RunEnds& ends,
                        CpuLevel level = cpu_level());

}  // namespace qxf

#endif
