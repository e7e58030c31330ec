// The UUIDs of discovery: the endpoint's own, which must stay the same across restarts and differ
// between cameras, and a fresh one for each message sent.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kUuidTextBytes = 37; // 8-4-4-4-12 and the terminator

// A name-based UUID (version 5, SHA-1) of the hardware address within this program's own
// namespace: the same address always gives the same UUID.
void derived_uuid(const std::uint8_t *hardware, std::size_t length, char *text);
// A random UUID (version 4) from the kernel's generator; false when it gave too little.
bool random_uuid(char *text);
