// JSON string literals of any bytes: valid UTF-8 kept, everything else replaced so that
// every line the tools print parses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "hand_data.h"
#include "json_text.h"
#include "test_json.h"

namespace {

// U+FFFD, the replacement character, as UTF-8.
#define FFFD "\xEF\xBF\xBD"

TEST(JsonText, StringsKeepUtf8AndReplaceWhatIsNot) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ascii and escapes", "a\"b\\c\nd\te\x01\x1f\x7f",
       "\"a\\\"b\\\\c\\nd\\te\\u0001\\u001f\x7f\""},
      {"each length at its edges",
       "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 "
       "\xF4\x8F\xBF\xBF",
       "\"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 "
       "\xF4\x8F\xBF\xBF\""},
      {"latin-1 file name", "caf\xE9.jpg", "\"caf" FFFD ".jpg\""},
      {"bytes never in UTF-8", "\xC0\xC1\xF5\xFF", "\"" FFFD FFFD FFFD FFFD "\""},
      {"lone continuations", "\x80\xBF", "\"" FFFD FFFD "\""},
      {"overlong forms", "\xC0\xAF \xE0\x80\xAF \xF0\x80\x80\xAF",
       "\"" FFFD FFFD " " FFFD FFFD FFFD " " FFFD FFFD FFFD FFFD "\""},
      {"surrogates", "\xED\xA0\x80 \xED\xBF\xBF", "\"" FFFD FFFD FFFD " " FFFD FFFD FFFD "\""},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\"" FFFD FFFD FFFD FFFD "\""},
      {"cut off at the end", "a\xE2\x82", "\"a" FFFD "\""},
      {"cut off before a quote", "\xF0\x9F\x98\"", "\"" FFFD "\\\"\""},
      // The Unicode Standard's own example of how far one replacement reaches (Table 3-8).
      {"maximal subparts", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "\"a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_text::json_string(c.in), c.out) << c.what;
  }
}

#undef FFFD

TEST(JsonText, TrackerLineForANameThatIsNotUtf8Parses) {
  const std::string picture = std::string(KV_HANDS_DIR) + "/images/1528664299.56_pic00078.jpg";
  if (!std::ifstream(picture).good())
    KV_HANDS_MISSING() << "hand test data not found at " << KV_HANDS_DIR;
  const std::string dir = std::string(KV_BUILD_DIR) + "/tests/json_text_names";
  const std::string name = dir + "/hand-\xE9\xFF.jpg";  // Latin-1 and a byte no text has
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "' && cp '" + picture + "' '" + name + "'").c_str()),
            0);
  const std::string out = dir + "/track.jsonl";
  const int status =
      std::system(("'" KV_TRACK_BIN "' '" + name + "' >'" + out + "' 2>/dev/null").c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Python's strict UTF-8 decoder and JSON parser stand for any consumer of the line.
  const std::string python = "'" KV_PYTHON
                             "' -c 'import json, sys; "
                             "[json.loads(l) for l in open(sys.argv[1], \"rb\").read()"
                             ".decode(\"utf-8\").splitlines()]' '" +
                             out + "'";
  EXPECT_EQ(std::system(python.c_str()), 0) << "the line is not valid UTF-8 JSON";

  std::ifstream in(out);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  test_json::Value v;
  ASSERT_TRUE(test_json::Reader(line).parse(v)) << line;
  EXPECT_EQ(v["image"].string, dir + "/hand-\xEF\xBF\xBD\xEF\xBF\xBD.jpg");
  EXPECT_EQ(v["hands"].size(), 1u);  // the picture itself was read
}

}  // namespace
