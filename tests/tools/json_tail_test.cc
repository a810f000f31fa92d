// What may follow a JSON text under each of the three rules: a request body
// may end in any JSON white space, a feed line in blanks, overlay tags in
// nothing at all.
#include <gtest/gtest.h>

#include <string>

#include "common/json_text.h"

namespace {

TEST(JsonTail, EachRuleAllowsItsOwnBytes) {
  struct tail_case {
    std::string tail;
    bool nothing;
    bool blanks;
    bool whitespace;
  };
  const tail_case cases[] = {
      {"", true, true, true},       {" ", false, true, true},
      {"\t \t", false, true, true}, {"\r\n", false, false, true},
      {" \n", false, false, true},  {" x", false, false, false},
      {"}", false, false, false},   {std::string(1, '\0'), false, false, false},
      {"\v", false, false, false},
  };
  for (const tail_case& c : cases) {
    const std::string text = "[1]" + c.tail;
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(json_tail_ok(text.data(), text.size(), 3, json_tail::nothing),
              c.nothing);
    EXPECT_EQ(json_tail_ok(text.data(), text.size(), 3, json_tail::blanks),
              c.blanks);
    EXPECT_EQ(json_tail_ok(text.data(), text.size(), 3, json_tail::whitespace),
              c.whitespace);
  }
}

}  // namespace
