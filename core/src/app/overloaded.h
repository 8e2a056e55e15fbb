// Overloaded: one visitor made of several lambdas, for std::visit over the engine's variants.
// Written without a catch-all overload, a visitor fails to compile when a variant gains an
// alternative that it does not handle, which is the point. Header only, pure.
#pragma once

namespace zelk::app {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace zelk::app
