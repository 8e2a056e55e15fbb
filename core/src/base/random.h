// The one secure random source of the program (libsodium's randombytes, backed by the
// operating system). Every random value of the system comes from here. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/ids.h"

namespace zelk {

// Initialises libsodium once; called by every function below, and safe to call again.
void ensure_sodium();

void random_fill(std::span<std::uint8_t> out);
Id16 random_id16();
std::array<std::uint8_t, 32> random_bytes32();
// The id of one re-key message.
std::array<std::uint8_t, 8> random_rekey_id();

}  // namespace zelk
