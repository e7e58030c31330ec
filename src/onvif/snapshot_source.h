// The camera's own still picture, taken from the snapshot program of its web server: the CGI
// program at the device file's SNAPSHOT_URI path below the document root, run directly (not
// through the server, whose page login is not the ONVIF one) with a CGI environment of its own
// and no input.
//
//   the program answers a JPEG within the time     taken, its header block left aside
//   no program at the path, or one that cannot run  no_program
//   no answer, or no whole one, within seconds      no_answer (the program and its group killed)
//   more than room bytes                            too_large (killed)
//   another status than 200, no JPEG type or data, nothing at all
//                                                   not_a_picture
//
// Nothing is printed; the service that asked says what happened.
#pragma once

#include <cstddef>
#include <string_view>

// The largest picture passed on: a 1080p JPEG at a high quality is under 1 MiB.
inline constexpr std::size_t kMaxSnapshotBytes = 2 * 1024 * 1024;
// How long the snapshot program may take: Home Assistant's library gives up on a still after 5 s,
// so that the refusal of a source that does not answer reaches it before then.
inline constexpr int kSnapshotSeconds = 4;
// The program's header block (Status, Content-Type...) is a few lines.
inline constexpr std::size_t kMaxSnapshotHeaderBytes = 1024;
// A document root and the path below it.
inline constexpr std::size_t kMaxProgramPathBytes = 512;

enum class snapshot_outcome { taken, no_program, no_answer, too_large, not_a_picture };

struct snapshot_result {
    snapshot_outcome outcome;
    std::string_view picture; // the JPEG, in the buffer given; empty unless taken
};

// Whether a device file's SNAPSHOT_URI is a path this program runs: absolute, of the letters,
// digits and marks of a plain file path, with no "." or ".." segment.
bool is_program_path(std::string_view path);
// Runs program (a file path) with the CGI variables of a GET of served_as, reads its answer into
// buffer, and waits for it to end, at most seconds in all.
snapshot_result take_snapshot(const char *program, std::string_view served_as, char *buffer,
                              std::size_t room, int seconds);
