// The table of the 46 page commands: each name with the function that serves it. Names are
// matched exactly, byte for byte and case-sensitive, on the whole name. Immutable; safe from
// any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "commands/dispatch.h"

namespace zelk::commands {

using CommandFn = void (*)(std::string_view name, std::string_view payload, Responder& respond,
                           SharedState& state);

struct CommandEntry {
  std::string_view name;
  CommandFn run;
};

inline constexpr std::size_t kCommandCount = 46;

// Every command, in the order of the page's command adapter.
[[nodiscard]] std::span<const CommandEntry, kCommandCount> command_table();

// The entry of `name`, or null when no command has exactly that name.
[[nodiscard]] const CommandEntry* find_command(std::string_view name);

}  // namespace zelk::commands
