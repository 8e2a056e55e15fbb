// The link opener's plug-in: its one command, `opener:open_url`.
#include <string>

#include "codec/json_codec.h"
#include "shell/window/link_opener.h"
#include "shell/window/plugin.h"
#include "shell/window/shell_error.h"

namespace zelk::shell {

namespace {

struct OpenUrlArgs {
  std::string url;
};

constexpr auto json_record(codec::Tag<OpenUrlArgs>) {
  return codec::record<OpenUrlArgs>("OpenUrlArgs", codec::required("url", &OpenUrlArgs::url))
      .object_only();
}

}  // namespace

Plugin link_opener_plugin() {
  return Plugin{
      .group = "opener",
      .call =
          [](std::string_view name, std::string_view args, Bridge::Reply& reply) {
            // False tells the caller that the name is not handled here and leaves `reply` unused;
            // each path below answers once and returns true.
            if (name != "opener:open_url") return false;
            auto parsed = codec::decode<OpenUrlArgs>(args);
            if (!parsed) {
              // The command was recognised, so bad arguments count as handled and are answered
              // with the decoder's text.
              reply({false,
                     shell_failure_text(ShellFailure::InvalidArguments, parsed.error().text())});
              return true;
            }
            auto opened = open_with_system_handler(parsed->url);
            // An ok answer must be JSON, since give_answer in the window parses it; the page
            // receives null.
            reply(opened ? commands::Answer{true, "null"}
                         : commands::Answer{false, std::move(opened.error())});
            return true;
          },
  };
}

}  // namespace zelk::shell
