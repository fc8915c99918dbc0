#pragma once
// File-system steps that several components share.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace bw {

// Creates `dir` and its missing parents with `mode`; an existing folder is
// left as it is.
Result<void> makeDirs(const std::filesystem::path& dir, mode_t mode = 0755);

// The whole content of a file, also of one that reports no size (/proc).
Result<std::string> readFile(const std::filesystem::path& path);
// As above, but content beyond `limit` bytes is an error.
Result<std::string> readFile(const std::filesystem::path& path, std::size_t limit);

// A link target read from /proc (a process's "exe") without the mark the
// kernel appends when the file was replaced or deleted: " (deleted)".
std::string_view withoutDeletedMark(std::string_view target);

// Creates `path` as a new empty file with `mode`, open for writing, after
// removing what a run before left at that name. No symbolic link is ever
// followed: one at `path` is removed like any leftover, and anything that
// appears there between the removal and the creation makes this fail, so a
// file written as root through it never lands outside its folder. Every
// temporary file the agent writes is made here.
Result<UniqueFd> createFresh(const std::filesystem::path& path, mode_t mode);

// Replaces `path` with `data` so that a crash leaves either the old or the new
// content: the bytes go to a temporary file beside it (created with `mode`),
// are flushed to disk and renamed over `path`. The result carries `mode`,
// whatever the old file had. A link at `path` itself is replaced, not followed.
Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);
// As above, through the fixed temporary file `path` + ".tmp" (made by
// createFresh) instead of a unique one: for a file with a single writer, whose
// failures then name a predictable file.
Result<void> writeFileAtomicViaTmp(const std::filesystem::path& path, std::string_view data, mode_t mode);

// The text of errno `err` ("permission denied").
std::string errnoText(int err);

}  // namespace bw
