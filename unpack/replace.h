// SPDX-License-Identifier: MIT
// qxfunpack's file replacement: a rebuilt font put at a record's name.
#ifndef QXF_REPLACE_H
#define QXF_REPLACE_H

#include <pthread.h>

#include "unpack_failures.h"
#include "unpack.h"

namespace qxf::unpack {

// Every name is resolved below cwd, a descriptor of the run's folder or
// AT_FDCWD, through no symbolic link: each folder of the path is opened relative to
// the one above it, and the font's files are made relative to the folder
// that was checked, so nothing that is swapped in meanwhile redirects them.
// A name whose folder part crosses a link is refused (cannot_rewrite); a
// link as the last component is replaced like any file, its target left
// alone.
//
// Writes the rebuilt font and puts it at name only once it is complete, so a
// failure never damages what stood there and a killed run leaves nothing
// half written: the font goes to an unnamed file that is linked at the name,
// or under a temporary name renamed over what stands there. serial makes
// the temporary's name unique within the run. The ending signals are held
// back while the font stands under a temporary name (see process::SignalHold;
// exit_lock is null in a run of one thread).
//
// ahead is -1, or a file that write_ahead wrote the same font into; it is
// linked at name instead of writing the font again, and closed in every
// case. Where linking it fails for any reason but something standing at
// name, the font is written afresh, as without it. by_descriptor starts
// true for a run and is kept by the caller from one record to the next:
// whether this process may link a descriptor without /proc. stranded tells
// whether a failure left a file behind that could not be removed, such as a
// temporary in a folder where files can be added but not renamed or
// removed: trying again would leave a second.
Failure replace_file(int cwd, const char* name, unsigned serial,
                               const qxf::RebuiltPfb& pfb, pthread_mutex_t* exit_lock, int ahead,
                               bool& by_descriptor, bool& stranded);

// Writes the rebuilt font, before its turn, into an unnamed file in the
// folder of name, and returns it open; -1 when that cannot be done now:
// the folder does not stand yet (folders are made only in a record's turn),
// the path crosses a symbolic link, the file system has no unnamed files,
// or the write fails (no space, a file size limit). An unnamed file has no
// name, so nothing of it is ever seen on disk unless it is linked, and
// closing it, or the end of the process, frees its space.
int write_ahead(int cwd, const char* name, const qxf::RebuiltPfb& pfb);

}  // namespace qxf::unpack

#endif
