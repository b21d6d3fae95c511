// qxfpack --files-from LIST: every font of a list packed in one run, on
// every core, the records in list order.
#ifndef QXF_FILES_FROM_H
#define QXF_FILES_FROM_H

namespace qxf {

// Packs every font that the list at list_path ("-" for standard input)
// names, one path a line, and ends the run: 0 when every font is packed, 22
// when any is not, 13, 7 or 14 when the list cannot be opened or read, or a
// record cannot be written.
[[noreturn]] void pack_files_from(const char* list_path);

}  // namespace qxf

#endif
