// Text that holds a secret (a pickle, the relay access token): copyable like a string, every
// copy's whole buffer wiped when it goes away or is overwritten, and never printed. Plain value;
// each owner keeps its own copy, no thread rules.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/wipe.h"

namespace zelk {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = default;
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe(text_);
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe(text_);
      text_ = std::move(other.text_);
      wipe(other.text_);
    }
    return *this;
  }
  ~SecretText() { wipe(text_); }

  std::string_view view() const { return text_; }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

}  // namespace zelk
