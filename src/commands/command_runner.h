// How one command is served: its body's parameter types declare its arguments (arguments.h),
// and run_command<Body> decodes them, takes the App lock, runs the body, turns an engine
// failure into its display text while the lock is still held, releases the lock, discards the
// arguments, and answers through the responder exactly once: the result's JSON (page_json.h),
// the failure text, an argument error, or the FailedAbnormally text. A body takes the locked
// App first, then RelayHost when it makes links, then its arguments in declared order; it
// answers a value, or std::expected of a value and an app::CoreError. Used by the command
// table only.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app.h"
#include "app/core_error.h"
#include "commands/arguments.h"
#include "commands/command_error.h"
#include "commands/dispatch.h"
#include "commands/page_json.h"
#include "commands/shared_state.h"

namespace zelk::commands {

// The relay host name of the shared state, for the bodies that make links.
struct RelayHost {
  std::string_view value;
};

namespace detail {

template <class R>
struct Outcome {
  using Value = R;
  static constexpr bool kFallible = false;
};
template <class V>
struct Outcome<std::expected<V, app::CoreError>> {
  using Value = V;
  static constexpr bool kFallible = true;
};

template <class F>
struct BodyTraits;
template <class R, class... A>
struct BodyTraits<R (*)(app::App&, A...)> {
  using Result = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr bool kTakesHost = false;
};
template <class R, class... A>
struct BodyTraits<R (*)(app::App&, RelayHost, A...)> {
  using Result = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr bool kTakesHost = true;
};

template <class Tuple>
struct Decoder;
template <class... A>
struct Decoder<std::tuple<A...>> {
  static auto decode(std::string_view payload) { return decode_arguments<A...>(payload); }
};

inline std::string argument_error_text(std::string_view command, const ArgumentError& error) {
  if (!error.cause) return command_error_text(CommandError::MissingArgument, command, error.key);
  return command_error_text(CommandError::InvalidArgument, command, error.key, error.cause->text());
}

}  // namespace detail

template <auto Body>
void run_command(std::string_view name, std::string_view payload, Responder& respond,
                 SharedState& state) {
  using Traits = detail::BodyTraits<decltype(Body)>;
  using Result = typename Traits::Result;
  using Value = typename detail::Outcome<Result>::Value;
  // The body's value, or the failure text made under the lock.
  using Done = std::expected<Value, std::string>;

  std::expected<Done, BodyFailed> outcome = std::unexpected(BodyFailed{});
  {
    auto args = detail::Decoder<typename Traits::Args>::decode(payload);
    if (!args) {
      respond(Answer{false, detail::argument_error_text(name, args.error())});
      return;
    }
    outcome = state.app_lock().with_app([&](app::App& app) -> Done {
      return std::apply(
          [&](const auto&... arg) -> Done {
            const auto call = [&]() -> Result {
              if constexpr (Traits::kTakesHost)
                return Body(app, RelayHost{state.relay_host()}, arg...);
              else
                return Body(app, arg...);
            };
            if constexpr (std::is_void_v<Result>) {
              call();
              return {};
            } else if constexpr (detail::Outcome<Result>::kFallible) {
              Result result = call();
              if (!result) return std::unexpected(app::display_core_error(result.error()));
              if constexpr (std::is_void_v<Value>)
                return {};
              else
                return Done(std::move(*result));
            } else {
              return Done(call());
            }
          },
          *args);
    });
  }  // the decoded arguments go here, after the lock is released

  if (!outcome) {
    respond(Answer{false, command_error_text(CommandError::FailedAbnormally, name)});
    return;
  }
  if (!*outcome) {
    respond(Answer{false, std::move(outcome->error())});
    return;
  }
  if constexpr (std::is_void_v<Value>) {
    respond(Answer{true, std::string(kNullAnswer)});
  } else {
    respond(Answer{true, answer_json(**outcome)});
  }
}

}  // namespace zelk::commands
