/* store/storefile -- reading and replacing the files of the mail store: a bounded
 * read that never follows a symbolic link, the one atomic write every store writer
 * uses, and the line-file helpers (one record per line, LF line ends).
 *
 * The atomic write: a temporary file "<dir>/.<name>.<random>" created exclusively
 * (O_EXCL, O_NOFOLLOW) with mode 0600, written whole, synced, renamed over the
 * target, then the directory synced. Any failure before the rename removes the
 * temporary file and leaves the old file as it was, so a reader (or a crash) only
 * ever sees the old file or the new one, never a torn one. No state; any thread;
 * nothing logs. */
#ifndef TAVELIN_STORE_STOREFILE_H
#define TAVELIN_STORE_STOREFILE_H

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/* Reads the regular file path (the last component is never followed when it is a
 * symbolic link) of at most maxBytes bytes into *text, its status into *status when
 * given. 0 on success; ENOENT when it is missing; ELOOP for a symbolic link; EFBIG
 * when it is larger than maxBytes; EINVAL when it is not a regular file; another
 * errno when it cannot be read. *text is only changed on success. */
int storeFileRead(const std::string& path, size_t maxBytes, std::string* text,
                  struct stat* status = nullptr);

/* Replaces path by data atomically (see above); the new file has mode 0600 and keeps
 * the owner of the file it replaces where the process may give it away. 0 on
 * success, else the errno of the step that failed (the old file then stands
 * unchanged, except when only the final sync of the directory failed: the new file
 * is in place but may not survive a crash of the machine). */
int storeFileWrite(const std::string& path, std::string_view data);

/* The lines of a text file: cut at each LF, one CR before it dropped; a last line
 * without LF counts, nothing after a final LF does. */
std::vector<std::string> storeFileSplitLines(std::string_view text);

/* The lines joined, each followed by LF. */
std::string storeFileJoinLines(const std::vector<std::string>& lines);

/* Test seam: makes the next atomic writes fail at a step (1 creating the temporary
 * file, 2 writing, 3 syncing it, 4 renaming) with EIO; 0 switches it off. */
void storeFileTestFault(int step);

#endif
