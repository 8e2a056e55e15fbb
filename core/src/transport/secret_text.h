// A text that holds a secret (the relay access token): copyable like a string, wiped when a
// copy goes away, and never printed. Not synchronised; each owner keeps its own copy.
#pragma once

#include <string>
#include <string_view>

#include "base/wipe.h"

namespace zelk::transport {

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

  std::string_view reveal() const { return text_; }

 private:
  std::string text_;
};

}  // namespace zelk::transport
