#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <sys/types.h>

#include "base/result.h"

namespace zb {

// 32 bytes from the operating system's CSPRNG. There is no way to continue
// without secure randomness, so a failure prints
// "oauth: the OS CSPRNG failed: <why>" to stderr and aborts.
std::array<uint8_t, 32> random_bytes_32();

// One read from a random source: like getrandom(2)/read(2), a byte count or -1
// with errno set.
using RandomRead = std::function<ssize_t(uint8_t* buffer, size_t length)>;

// Fills `out` by repeated reads: positive counts advance, EINTR repeats; any
// other error, a count of zero or a count larger than asked for is an error
// text describing it.
Status fill_from_random_source(std::span<uint8_t> out, const RandomRead& read);

// random_bytes_32 over a given source, with the same fatal failure.
std::array<uint8_t, 32> random_bytes_32_from(const RandomRead& read);

}  // namespace zb
