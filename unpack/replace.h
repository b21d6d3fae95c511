// SPDX-License-Identifier: MIT
// qxfunpack's file replacement: a rebuilt font put at a record's name.
#ifndef QXF_REPLACE_H
#define QXF_REPLACE_H

#include <fcntl.h>
#include <pthread.h>

#include "unpack_failures.h"
#include "unpack.h"

namespace qxf::unpack {

// Every name is resolved below cwd, a descriptor of the run's folder or
// AT_FDCWD, through no symbolic link, as beneath.h walks it: a name whose
// folder part crosses a link is refused (cannot_rewrite); a link as the
// last component is replaced like any file, its target left alone.
//
// Writes the rebuilt font and puts it at name only once it is complete, so a
// failure never damages what stood there and a killed run leaves nothing
// half written: the font goes to an unnamed file that is linked at name,
// or under a temporary name renamed over what stands there. serial makes
// the temporary's name unique within the run. The ending signals are held
// back while the font stands under a temporary name (see process::SignalHold;
// exit_lock is null in a run of one thread).
//
// written is -1, or an unnamed file that the same font was written into
// before (ahead.h); it is linked at name instead of writing the font again,
// and closed in every case. Where linking it fails for any reason but
// something standing at name, the font is written afresh, as without it.
// by_descriptor starts true for a run and is kept by the caller from one
// record to the next: whether this process may link a descriptor without
// /proc. stranded tells whether a failure left a file behind that could not
// be removed, such as a temporary in a folder where files can be added but
// not renamed or removed: trying again would leave a second.
// The font to write, asked for only where it must be written afresh: a
// record whose body was let go once its font was written ahead reads and
// rebuilds it again, which may fail (null, with status set).
class FontSource {
public:
    virtual const qxf::RebuiltPfb* font(Failure& status) = 0;

protected:
    ~FontSource() = default;
};

Failure replace_file(int cwd, const char* name, unsigned serial, FontSource& source,
                     pthread_mutex_t* exit_lock, int written, bool& by_descriptor, bool& stranded);

// The flags that open an unnamed file for writing in a folder ("."), where
// the file system can make one.
inline constexpr int unnamed_flags = O_TMPFILE | O_WRONLY | O_CLOEXEC;

// The whole rebuilt font written to fd in one gathered write; false when
// that fails.
bool write_font(int fd, const qxf::RebuiltPfb& pfb);

}  // namespace qxf::unpack

#endif
