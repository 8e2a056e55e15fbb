// Space, ChannelRef and Role: the stored form with its always-written root thread, the role
// names, and the reader's rules for the object and array forms.
#include <gtest/gtest.h>

#include <string>

#include "records/space.h"

namespace zelk::records {
namespace {

// Joins n copies of value with commas and no spaces, so array_of(3, 4) gives "[4,4,4]" and n of 0
// gives "[]". The missing spaces matter, because the result is compared character for character
// with what the writer produces. value is an int rather than a byte so that a case can also write
// 256, one past what a byte holds.
std::string array_of(std::size_t n, int value) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ",";
    s += std::to_string(value);
  }
  return s + "]";
}

// These are the JSON forms of an id filled with 4 and a key filled with 5. The tests that fill
// s.id and s.owner must use the same two values, or the expected texts below stop matching.
const std::string kId = array_of(16, 4);
const std::string kOwner = array_of(32, 5);

TEST(SpaceRecord, BareSpaceWritesEmptyListsAndNullRoot) {
  Space s;
  s.id.bytes.fill(4);
  s.name = "Клуб";
  s.owner.bytes.fill(5);
  s.my_role = Role::Owner;
  const std::string text = serialize_space(s);
  EXPECT_EQ(text,
            "{\"id\":" + kId + ",\"name\":\"Клуб\",\"owner\":" + kOwner +
                ",\"admins\":[],\"channels\":[],\"my_role\":\"Owner\",\"root_thread_id\":null}");
  // The assertion has to stop the test on failure, because the next line dereferences the result.
  auto back = deserialize_space(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
}

TEST(SpaceRecord, FullSpaceRoundTrips) {
  Space s;
  s.id.bytes.fill(4);
  s.name = "S";
  s.owner.bytes.fill(5);
  Key32 admin;
  admin.bytes.fill(6);
  // The owner is listed among the admins as well, and further down the space's own id serves as a
  // channel's thread id. Both must survive the round trip, so the records layer neither drops nor
  // rejects such repeats.
  s.admins = {admin, s.owner};
  Id16 ch;
  ch.bytes.fill(7);
  // The line break in the second name must be written as the two characters \n, since JSON allows
  // no raw control character inside a string.
  s.channels = {{ch, "general"}, {s.id, "random\n"}};
  s.my_role = Role::Admin;
  s.root_thread_id = ch;
  const std::string text = serialize_space(s);
  EXPECT_EQ(text, "{\"id\":" + kId + ",\"name\":\"S\",\"owner\":" + kOwner + ",\"admins\":[" +
                      array_of(32, 6) + "," + kOwner + "],\"channels\":[{\"thread_id\":" +
                      array_of(16, 7) + ",\"name\":\"general\"},{\"thread_id\":" + kId +
                      ",\"name\":\"random\\n\"}],\"my_role\":\"Admin\",\"root_thread_id\":" +
                      array_of(16, 7) + "}");
  auto back = deserialize_space(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
  // Writing the value just read must give the same text again, which also catches a difference
  // that operator== would overlook.
  EXPECT_EQ(serialize_space(*back), text);
  EXPECT_EQ(serialize_channel_ref(s.channels[0]),
            "{\"thread_id\":" + array_of(16, 7) + ",\"name\":\"general\"}");
}

// A role reads from its bare name or from an object with that name as its one key and null as the
// value. Names are matched by exact case, and two keys, no key or a value other than null are
// refused.
TEST(SpaceRecord, Roles) {
  struct Case {
    std::string json;
    std::optional<Role> role;
  };
  const Case cases[] = {
      {"\"Owner\"", Role::Owner},
      {"\"Admin\"", Role::Admin},
      {"\"Member\"", Role::Member},
      {"{\"Admin\":null}", Role::Admin},
      {"{ \"Member\" : null }", Role::Member},
      {"\"admin\"", std::nullopt},
      {"\"ADMIN\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"1", std::nullopt},
      {"null", std::nullopt},
      {"[\"Admin\"]", std::nullopt},
      {"{\"Admin\":1}", std::nullopt},
      {"{\"Admin\":null,\"Owner\":null}", std::nullopt},
      {"{}", std::nullopt},
      {"{\"admin\":null}", std::nullopt},
  };
  // admins, channels and root_thread_id are left out of the text, which the reader permits, so
  // my_role is what decides whether a case passes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = deserialize_space("{\"id\":" + kId + ",\"name\":\"S\",\"owner\":" + kOwner +
                               ",\"my_role\":" + c.json + "}");
    if (c.role) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(s->my_role, *c.role);
    } else {
      EXPECT_FALSE(s);
    }
  }
  // The table checks success or failure alone; this pins the error kind and the text listing the
  // accepted names.
  auto unknown = deserialize_space("{\"id\":" + kId + ",\"name\":\"S\",\"owner\":" + kOwner +
                                   ",\"my_role\":\"admin\"}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, codec::JsonErrorKind::UnknownVariant);
  EXPECT_EQ(unknown.error().detail, "expected one of `Owner`, `Admin`, `Member`");
}

TEST(SpaceRecord, ReaderRules) {
  using codec::JsonErrorKind;
  // head is an object left open after id, name and owner; a case appends its remaining keys and
  // the closing brace.
  const std::string head = "{\"id\":" + kId + ",\"name\":\"S\",\"owner\":" + kOwner;
  // six is an array left open after id, name, owner, admins, channels and my_role, in that order.
  // Adding "]" makes the six-element form, and adding one more value first makes the seven-element
  // form.
  const std::string six = "[" + kId + ",\"S\"," + kOwner + ",[],[],\"Member\"";
  struct Case {
    const char* what;
    std::string text;
    // Empty means that the text must be read. With an error kind set but detail left empty, the
    // kind alone is compared.
    std::optional<JsonErrorKind> fails;
    std::string detail = {};
  };
  // The length reported for a short array is the position of the first element that cannot be left
  // out, not the array's size. Both the array of five and the array of three report 5, the index
  // of my_role, because admins and channels at 3 and 4 have defaults. Too long an array reports
  // its real size, as the 8 shows.
  const Case cases[] = {
      {"the four required keys only", head + ",\"my_role\":\"Member\"}", {}},
      {"channel keys in the other order",
       head + ",\"my_role\":\"Member\",\"channels\":[{\"name\":\"c\",\"thread_id\":" + kId + "}]}",
       {}},
      {"root thread null", head + ",\"my_role\":\"Member\",\"root_thread_id\":null}", {}},
      {"unknown key", head + ",\"banner\":{\"x\":1},\"my_role\":\"Member\"}", {}},
      {"array of six", six + "]", {}},
      {"array of seven", six + "," + kId + "]", {}},
      {"channel in array form",
       head + ",\"my_role\":\"Member\",\"channels\":[[" + kId + ",\"c\"]]}",
       {}},
      {"without my_role", head + "}", JsonErrorKind::MissingField, "`my_role`"},
      {"without owner", "{\"id\":" + kId + ",\"name\":\"S\",\"my_role\":\"Member\"}",
       JsonErrorKind::MissingField, "`owner`"},
      {"my_role twice", head + ",\"my_role\":\"Member\",\"my_role\":\"Owner\"}",
       JsonErrorKind::DuplicateField, "`my_role`"},
      {"array of five", "[" + kId + ",\"S\"," + kOwner + ",[],[]]", JsonErrorKind::InvalidLength,
       "5, expected struct Space with 7 elements"},
      {"array of three", "[" + kId + ",\"S\"," + kOwner + "]", JsonErrorKind::InvalidLength,
       "5, expected struct Space with 7 elements"},
      {"array of eight", six + ",null,0]", JsonErrorKind::InvalidLength,
       "8, expected struct Space with 7 elements"},
      {"channel without name",
       head + ",\"my_role\":\"Member\",\"channels\":[{\"thread_id\":" + kId + "}]}",
       JsonErrorKind::MissingField, "`name`"},
      {"channel array of one", head + ",\"my_role\":\"Member\",\"channels\":[[" + kId + "]]}",
       JsonErrorKind::InvalidLength, "1, expected struct ChannelRef with 2 elements"},
      {"channel array of three",
       head + ",\"my_role\":\"Member\",\"channels\":[[" + kId + ",\"c\",0]]}",
       JsonErrorKind::InvalidLength, "3, expected struct ChannelRef with 2 elements"},
      {"owner of 31 numbers",
       "{\"id\":" + kId + ",\"name\":\"S\",\"owner\":" + array_of(31, 5) +
           ",\"my_role\":\"Member\"}",
       JsonErrorKind::InvalidLength, "31, expected an array of length 32"},
      {"owner holding 256",
       "{\"id\":" + kId + ",\"name\":\"S\",\"owner\":" + array_of(32, 256) +
           ",\"my_role\":\"Member\"}",
       JsonErrorKind::InvalidValue, "integer `256`, expected u8"},
      {"one bad admin", head + ",\"my_role\":\"Member\",\"admins\":[" + kOwner + "," + kId + "]}",
       JsonErrorKind::InvalidLength, "16, expected an array of length 32"},
      {"admins null", head + ",\"my_role\":\"Member\",\"admins\":null}", JsonErrorKind::InvalidType,
       "null, expected a sequence"},
      {"name null",
       "{\"id\":" + kId + ",\"name\":null,\"owner\":" + kOwner + ",\"my_role\":\"Member\"}",
       JsonErrorKind::InvalidType, "null, expected a string"},
      {"root thread of 15",
       head + ",\"my_role\":\"Member\",\"root_thread_id\":" + array_of(15, 0) + "}",
       JsonErrorKind::InvalidLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = deserialize_space(c.text);
    if (!c.fails) {
      EXPECT_TRUE(got) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, *c.fails) << got.error().text();
    if (!c.detail.empty()) {
      EXPECT_EQ(got.error().detail, c.detail);
    }
  }
  // A six-element array has no place for the root thread, so the field must end up unset rather
  // than holding an id of zeros.
  auto six_read = deserialize_space(six + "]");
  ASSERT_TRUE(six_read);
  EXPECT_FALSE(six_read->root_thread_id.has_value());
  auto reversed = deserialize_channel_ref("{\"name\":\"c\",\"thread_id\":" + kId + "}");
  auto ordered = deserialize_channel_ref("{\"thread_id\":" + kId + ",\"name\":\"c\"}");
  ASSERT_TRUE(reversed && ordered);
  EXPECT_EQ(*reversed, *ordered);
}

}  // namespace
}  // namespace zelk::records
