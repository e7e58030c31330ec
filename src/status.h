// The one result type of the program's internal steps, from a value's check to the image daemon
// told of a change. The functions that the driver, the tools and the tests call by name keep the
// results they have always had (1 or 0, 0 or -1, a text or NULL), and each turns a status into
// that result, and into the line it prints, in one place; every step behind them returns a status
// and prints nothing, so that each program says what happened in its own words.
#pragma once

enum class status {
    ok,
    not_found,     // no such key in the text, or no equals sign behind it
    refused,       // a received value failed its check
    skipped,       // a check of no kind the program knows: neither passed nor refused
    no_memory,     // no block for a text
    cannot_open,   // missing, a folder, or not readable
    read_failed,   // a read error, a short read, or a change of size while it was read
    cannot_write,  // nothing written: may not be written, no lock, or no name for the copy
    write_failed,  // a write, sync or close of the save failed
    rename_failed, // the whole copy could not take the file's place
    busy,          // the camera is focusing: nothing was looked at or changed
    not_told,      // the change is made, but the image daemon could not be told of it
};
