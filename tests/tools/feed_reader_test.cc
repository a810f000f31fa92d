// The line and CSV record readers under zavozer-db's feed decoding, over
// in-memory inputs (the way the fuzzers feed them): crashes the fuzzers
// found stay fixed here, and the line rules are checked at their edges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/db_tool.h"
#include "tools/threat_input.h"

namespace {

std::vector<std::string> lines_of(const std::string& bytes) {
  line_reader in("mem", bytes);
  std::vector<std::string> out;
  std::string_view line;
  while (in.next(&line)) out.emplace_back(line);
  return out;
}

TEST(LineReader, EdgesOfTheInput) {
  struct line_case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<line_case> cases = {
      {"", {}},  // found by the JSON Lines fuzzer: no buffer at all
      {"\xEF\xBB\xBF", {}},
      {"\xEF\xBB", {"\xEF\xBB"}},
      {"\xEF\xBB\xBF"
       "a\r\nb",
       {"a", "b"}},
      {"a\xEF\xBB\xBF\n", {"a\xEF\xBB\xBF"}},  // only a leading mark goes
      {"\n\n", {"", ""}},
      {"\r", {""}},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(lines_of(c.bytes), c.lines);
  }
}

TEST(CsvReader, QuotedFieldsOverLinesAndTheirErrors) {
  line_reader in("mem",
                 "a,\"b\nc\",d\n"
                 "\n"
                 "\"x\"\"y\",z\n"
                 "\"open\n");
  csv_reader csv(in);
  std::vector<std::string> fields;
  uint64_t line = 0;
  std::string error;
  ASSERT_TRUE(csv.next(&fields, &line, &error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(line, 1u);
  EXPECT_EQ(fields, (std::vector<std::string>{"a", "b\nc", "d"}));
  ASSERT_TRUE(csv.next(&fields, &line, &error));
  EXPECT_TRUE(fields.empty());  // the empty line
  EXPECT_EQ(line, 3u);
  ASSERT_TRUE(csv.next(&fields, &line, &error));
  EXPECT_EQ(fields, (std::vector<std::string>{"x\"y", "z"}));
  ASSERT_TRUE(csv.next(&fields, &line, &error));
  EXPECT_EQ(line, 5u);
  EXPECT_EQ(error, "quoted field not closed at the end of the input");
  EXPECT_FALSE(csv.next(&fields, &line, &error));
}

}  // namespace
