// A seam through which tests make chosen store operations fail, to reach the failure paths of
// the store's callers. The program never sets one: only code that includes store_testing.h can
// attach it to a Store. Called on the thread that runs the store operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::store {

// Clear (clear_all) is asked with an empty prefix and id.
enum class StoreOp : std::uint8_t { Get, Put, Delete, Clear };

class StoreFaults {
 public:
  virtual ~StoreFaults() = default;
  // Asked once by every get, put, delete and clear. A text makes the operation fail with
  // Backend carrying it. A put, delete or clear is asked after its change was made inside its
  // transaction and before the commit, so the failure also rolls a real change back; a get is
  // asked before the lookup.
  [[nodiscard]] virtual std::optional<std::string> fail(StoreOp op, std::string_view prefix,
                                                        std::string_view id) = 0;
};

}  // namespace zelk::store
