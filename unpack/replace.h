// qxfunpack's file replacement: a rebuilt font put at a record's name.
#ifndef QXF_REPLACE_H
#define QXF_REPLACE_H

#include <pthread.h>
#include <signal.h>

#include "unpack.h"

// The signals that end a run from a terminal or a supervisor: SIGINT,
// SIGTERM, SIGHUP, SIGQUIT. They are held back while a complete font stands
// under a temporary name.
void ending_signals(sigset_t& set);

// Writes the rebuilt font and puts it at name only once it is complete, so a
// failure never damages what stood there and a killed run leaves nothing
// half written: the font goes to an unnamed file that is linked at the name,
// or under a temporary name renamed over what stands there. serial makes
// the temporary's name unique within the run. window is null in a run of
// one thread; with several, it is the lock that the thread taking the
// ending signals holds before it ends the run.
qxf::UnpackStatus replace_file(const char* name, unsigned serial, const qxf::RebuiltPfb& pfb,
                               pthread_mutex_t* window);

#endif
