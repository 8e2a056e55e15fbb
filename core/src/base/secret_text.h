// SecretText, the one holder of a text that is a secret: a pickle, the relay access token, the
// database key's text form, an invite link (which carries the invite secret). Copyable like a
// string; every copy's whole buffer is wiped when it goes away, is overwritten or is moved
// from, and the text is never printed (no stream operator). It reads as a std::string_view
// wherever one is taken. Plain value; each owner keeps its own copy, no thread rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/wipe.h"

namespace zelk {

class SecretText {
 public:
  SecretText() = default;
  // Takes over the string's buffer, which this text then wipes.
  explicit SecretText(std::string&& text) : text_(std::move(text)) {}
  explicit SecretText(std::string_view text) : text_(text) {}
  explicit SecretText(const char* text) : text_(text) {}
  SecretText(const SecretText&) = default;
  // std::string's move leaves a short text's characters in the source's inline buffer, so the
  // source is wiped explicitly rather than trusted to be empty.
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  [[nodiscard]] std::string_view view() const { return text_; }
  operator std::string_view() const { return text_; }
  [[nodiscard]] const std::string& str() const { return text_; }
  // NUL-terminated, for C interfaces.
  [[nodiscard]] const char* c_str() const { return text_.c_str(); }
  [[nodiscard]] std::size_t size() const { return text_.size(); }
  [[nodiscard]] bool empty() const { return text_.empty(); }
  // Wipes the whole buffer and leaves the text empty.
  void wipe() { zelk::wipe(text_); }

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

}  // namespace zelk
