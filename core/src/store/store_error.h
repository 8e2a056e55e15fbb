// Failures of the sealed record store, with their fixed display texts, both made from the one
// list below; "{}" stands for the carried text.
//
// Every store operation returns its failure as a StoreError value; nothing in the store throws.
// display_store_error gives the user-facing text, which the engine's error shows unchanged.
// Plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error_text.h"

#define ZELK_STORE_ERRORS(X)                                                   \
  /* carries the database's own description of the failure */                  \
  X(Backend, "store backend error: {}")                                        \
  /* carries the JSON reader's or writer's error text */                       \
  X(Serialization, "serialization error: {}")                                  \
  X(Decrypt, "at-rest decryption failed (wrong key or corrupt/tampered data)") \
  X(TooShort, "stored blob is malformed (too short)")

namespace zelk::store {

enum class StoreErrorKind : std::uint8_t { ZELK_STORE_ERRORS(ZELK_ERROR_KIND) };

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::Backend;
  std::string detail;  // empty for Decrypt and TooShort

  static StoreError backend(std::string text) { return {StoreErrorKind::Backend, std::move(text)}; }
  static StoreError serialization(std::string text) {
    return {StoreErrorKind::Serialization, std::move(text)};
  }
  static StoreError decrypt() { return {StoreErrorKind::Decrypt, {}}; }
  static StoreError too_short() { return {StoreErrorKind::TooShort, {}}; }
  friend bool operator==(const StoreError&, const StoreError&) = default;
};

[[nodiscard]] std::string display_store_error(const StoreError& e);

}  // namespace zelk::store
