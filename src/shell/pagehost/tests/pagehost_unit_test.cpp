// The page host's pure parts: reading bridge messages and request heads, writing answers,
// mapping request paths into the page's folder, content types and the bridge's injection.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "pagehost/bridge.h"
#include "pagehost/http_server.h"
#include "pagehost/page_files.h"

namespace zelk::pagehost {
namespace {

namespace fs = std::filesystem;

// Feeds fixed inputs to the bridge, path, content-type, injection and request-head functions and
// compares what comes back with literal expectations. Most tests walk a constexpr table, and
// SCOPED_TRACE names the row that failed. Where a result can be a refusal, the test asserts its
// presence first, because a failed ASSERT leaves the test before an absent value is read. The
// tests share no mutable state, so their order does not matter.
struct MessageCase {
  std::string_view body;
  // An empty string is not a refusal: {"cmd":""} is accepted with an empty command.
  std::optional<std::string_view> cmd;  // nullopt: refused
  // For an accepted message, the raw JSON text of "args", or {} when the message has none; for a
  // refused one, the whole error text.
  std::string_view args_or_error;
};

constexpr MessageCase kMessageCases[] = {
    {R"({"cmd":"get_profile"})", "get_profile", "{}"},
    {R"({"cmd":"send_message","args":{"id":"00","text":"hi"}})", "send_message",
     R"({"id":"00","text":"hi"})"},
    {R"( { "args" : { "text" : "a } ] \" {" } , "cmd" : "send_message" } )", "send_message",
     R"({ "text" : "a } ] \" {" })"},
    {R"({"cmd":"poll","args":null})", "poll", "null"},
    {R"({"cmd":"poll","args":"raw"})", "poll", R"("raw")"},
    {R"({"cmd":"poll","args":[1,2,{"a":[]}]})", "poll", R"([1,2,{"a":[]}])"},
    {R"({"cmd":"poll","args":-1.5e3})", "poll", "-1.5e3"},
    {R"({"c\u006dd":"p\u006fll","extra":{"cmd":"nested"}})", "poll", "{}"},
    {R"({"cmd":"app:version","args":{}})", "app:version", "{}"},
    {R"({"cmd":""})", "", "{}"},
    {"", std::nullopt,
     "bridge: the message is not JSON: syntax error while parsing value - unexpected end of "
     "input; expected '[', '{', or a literal at line 1 column 0"},
    {R"({"cmd":)", std::nullopt,
     "bridge: the message is not JSON: syntax error while parsing value - unexpected end of "
     "input; expected '[', '{', or a literal at line 1 column 7"},
    {R"(["cmd","poll"])", std::nullopt, "bridge: the message is not a JSON object"},
    {R"("poll")", std::nullopt, "bridge: the message is not a JSON object"},
    {R"({})", std::nullopt, "bridge: the message names no command (\"cmd\")"},
    {R"({"args":{}})", std::nullopt, "bridge: the message names no command (\"cmd\")"},
    {R"({"cmd":1})", std::nullopt, "bridge: \"cmd\" must be a string"},
    {R"({"cmd":null})", std::nullopt, "bridge: \"cmd\" must be a string"},
    {R"({"cmd":"a","cmd":"b"})", std::nullopt, "bridge: the message repeats \"cmd\""},
    {R"({"cmd":"a","args":{},"args":{}})", std::nullopt, "bridge: the message repeats \"args\""},
};

TEST(BridgeMessageTest, Cases) {
  for (const MessageCase& c : kMessageCases) {
    SCOPED_TRACE(std::string(c.body));
    auto message = parse_bridge_message(c.body);
    if (c.cmd) {
      ASSERT_TRUE(message) << message.error();
      EXPECT_EQ(message->cmd, *c.cmd);
      EXPECT_EQ(message->args_json, c.args_or_error);
    } else {
      ASSERT_FALSE(message);
      EXPECT_EQ(message.error(), c.args_or_error);
    }
  }
}

TEST(BridgeMessageTest, InvalidUtf8IsRefusedAndNotQuoted) {
  // The byte 0xFF never occurs in valid UTF-8, so the string is malformed although its JSON
  // structure is complete.
  const std::string body = "{\"cmd\":\"secret-\xff\"}";
  auto message = parse_bridge_message(body);
  ASSERT_FALSE(message);
  // Only the prefix is fixed; the rest may vary as long as it does not echo the message, which the
  // next check covers.
  EXPECT_TRUE(message.error().starts_with("bridge: the message is not JSON: ")) << message.error();
  EXPECT_EQ(message.error().find("secret"), std::string::npos);
}

TEST(BridgeAnswerTest, Envelopes) {
  // A successful value is JSON text already and goes into the envelope unquoted, so null and 7
  // stay bare.
  EXPECT_EQ(encode_answer({true, R"({"ready":false,"nickname":""})"}),
            R"({"ok":true,"value":{"ready":false,"nickname":""}})");
  EXPECT_EQ(encode_answer({true, "null"}), R"({"ok":true,"value":null})");
  EXPECT_EQ(encode_answer({true, "7"}), R"({"ok":true,"value":7})");
  // An error is plain text and has to be escaped: the input holds a real quote and newline, the
  // expected raw string their two-character JSON escapes.
  EXPECT_EQ(encode_answer({false, "command a\"b not found\n"}),
            R"({"ok":false,"error":"command a\"b not found\n"})");
}

struct PathCase {
  std::string_view target;
  std::optional<std::string_view> path;  // relative to the root; nullopt: refused
};

// Query and fragment are cut off and percent escapes decoded before the path is judged, so %2e%2e
// is refused just like a literal "..". A segment starting with a dot, an empty segment, a
// backslash, a NUL and a broken escape are refused too. Only the bare "/" stands for index.html;
// "/assets/" gets no such default.
constexpr PathCase kPathCases[] = {
    {"/", "index.html"},
    {"/index.html", "index.html"},
    {"/?x=1", "index.html"},
    {"/assets/index-SBNak-VU.js", "assets/index-SBNak-VU.js"},
    {"/assets/index-SBNak-VU.js?v=2#frag", "assets/index-SBNak-VU.js"},
    {"/assets/a%20b.js", "assets/a b.js"},
    {"/../relay.json", std::nullopt},
    {"/assets/../../relay.json", std::nullopt},
    {"/%2e%2e/relay.json", std::nullopt},
    {"/assets/%2E%2E/x", std::nullopt},
    {"/./index.html", std::nullopt},
    {"/.env", std::nullopt},
    {"/assets/", std::nullopt},
    {"//etc/passwd", std::nullopt},
    {"/a%00b", std::nullopt},
    {"/a%5c..%5cb", std::nullopt},
    {"/a\\b", std::nullopt},
    {"/%zz", std::nullopt},
    {"/%2", std::nullopt},
    {"relative", std::nullopt},
    {"", std::nullopt},
};

TEST(PageFilesTest, RequestPathsStayInsideThePagesFolder) {
  const fs::path root = "/srv/ui/dist";
  for (const PathCase& c : kPathCases) {
    SCOPED_TRACE(std::string(c.target));
    const auto path = resolve_page_path(root, c.target);
    // Comparing presence first makes the dereference below valid, since both sides then hold a
    // path or neither does.
    ASSERT_EQ(path.has_value(), c.path.has_value());
    if (c.path) {
      EXPECT_EQ(*path, root / *c.path);
    }
  }
}

TEST(PageFilesTest, ContentTypes) {
  struct Case {
    std::string_view file, type;
  };
  // The upper-case .WAV row requires extensions to match regardless of case; unknown and missing
  // extensions share the octet-stream fallback.
  constexpr Case kCases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-SBNak-VU.js", "text/javascript; charset=utf-8"},
      {"assets/index-B7yPHPPQ.css", "text/css; charset=utf-8"},
      {"splat1.WAV", "audio/wav"},
      {"logo.svg", "image/svg+xml"},
      {"data.bin", "application/octet-stream"},
      {"README", "application/octet-stream"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.file));
    EXPECT_EQ(content_type_for(c.file), c.type);
  }
}

TEST(PageFilesTest, BridgeGoesFirstIntoTheHead) {
  const std::string script(bridge_script());
  struct Case {
    std::string_view html;
    // Must be an exact prefix of html, because its length is also where the expected output
    // resumes the page.
    std::string_view before;  // the text the script must follow
  };
  // The tag is found in either case and with attributes, but <header> must not be taken for
  // <head>. A page without a head gets the script at its very start.
  constexpr Case kCases[] = {
      {"<!doctype html><html><head><script src=a.js></script></head></html>",
       "<!doctype html><html><head>"},
      {"<HTML><HEAD lang=en>\n<title>x</title></HEAD></HTML>", "<HTML><HEAD lang=en>"},
      {"<html><header></header><head></head></html>", "<html><header></header><head>"},
      {"<p>no head</p>", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.html));
    const std::string out = inject_bridge(c.html);
    // For "<p>no head</p>" the prefix has length 0, so the expected output is the script followed
    // by the whole page.
    EXPECT_EQ(out, std::string(c.before) + script + std::string(c.html.substr(c.before.size())));
  }
  EXPECT_TRUE(script.starts_with("<script>"));
  // The script has to mention both the message handler and the /__bridge path.
  EXPECT_NE(script.find("messageHandlers.zelk"), std::string::npos);
  EXPECT_NE(script.find("/__bridge"), std::string::npos);
}

struct HeadCase {
  std::string_view head;
  bool ok;
};

// Heads are passed without the blank line that ends them. Header names compare without regard to
// case, so Content-Length and content-length count as a repeat and are refused, as is a second
// Host.
constexpr HeadCase kHeadCases[] = {
    {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1", true},
    {"POST /__bridge HTTP/1.0\r\nContent-Length: 2\r\nX-A: b", true},
    {"GET / HTTP/1.1", true},
    {"GET / HTTP/2", false},
    {"GET /  HTTP/1.1", false},
    {"GET http://x/ HTTP/1.1", false},
    {"G(T / HTTP/1.1", false},
    {"GET /\x01 HTTP/1.1", false},
    {"GET / HTTP/1.1\r\nNo-Colon", false},
    {"GET / HTTP/1.1\r\n: empty-name", false},
    {"GET / HTTP/1.1\r\nBad Name: x", false},
    {"GET / HTTP/1.1\r\nHost: a\r\nHost: b", false},
    {"GET / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1", false},
    {"GET / HTTP/1.1\r\nX: a\x01", false},
};

TEST(HttpHeadTest, Cases) {
  for (const HeadCase& c : kHeadCases) {
    SCOPED_TRACE(std::string(c.head));
    EXPECT_EQ(parse_request_head(c.head).has_value(), c.ok);
  }
  // Names are stored in lower case and values lose surrounding spaces. A repeated Accept is joined
  // with a comma and a space instead of being refused.
  const auto head = parse_request_head(
      "POST /__bridge?x HTTP/1.1\r\nHOST:  127.0.0.1:9 \r\nAccept: a\r\naccept: b");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/__bridge?x");
  EXPECT_EQ(head->headers.at("host"), "127.0.0.1:9");
  EXPECT_EQ(head->headers.at("accept"), "a, b");
}

}  // namespace
}  // namespace zelk::pagehost
