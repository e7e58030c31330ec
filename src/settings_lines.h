// The line-oriented access to settings files (settings_lines.cpp): one setting read or replaced
// line by line, as the camera's other programs read them, and the sensor type of the image
// settings file.
#pragma once

#include <cstddef>

// One line piece of the line-oriented access: at most 255 characters and the terminator.
inline constexpr std::size_t kLineSize = 256;
// Buffers for single values read line by line (the sensor type, the live WDR level).
inline constexpr std::size_t kSettingBufferSize = 64;

extern const char sys_conf[]; // the image settings file, which holds the sensor type too

// Reads one setting line by line into dest (cut to dest_size - 1 characters). 0 when the file was
// read, found or not (dest is only written when found); -1 on a NULL argument or a file that
// cannot be read whole.
int sysconf_fget(const char *path, const char *name, char *dest, std::size_t dest_size);
// Replaces the value of every line that begins with name, every other byte kept, as a save of
// settings_file.h does it. 0 when replaced, -1 on failure (a message on standard error).
int sysconf_fset(const char *path, const char *name, const char *value);
// SNR_TYPE of the image settings file; 0 and *type set, or -1 and *type left alone.
int GetSnrType(int *type);
