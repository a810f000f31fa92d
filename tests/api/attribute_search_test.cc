// The attribute search end to end: both paths and both request forms, the
// attribute records with their members and tags in order, and what is left
// out.
#include <sys/stat.h>

#include "tests/api/api_fixture.h"

namespace api_test {
namespace {

// Builds one element of a record's "Tag" array, an object holding only the escaped name, the same
// shape add_tag builds in the renderer test.
std::string tag(const std::string& name) {
  return "{\"name\":" + json_string(name) + "}";
}

// Builds the exact text of one attribute record as the daemon must print it. The ids are fixed at
// "0", to_ids is true, the comment is empty and the record is neither deleted nor excluded from
// correlation. Type, category and timestamp are pasted in unescaped, so callers pass only texts
// that need no JSON escaping; the value goes through json_string.
std::string attribute(const std::string& type, const std::string& category,
                      const std::string& value, const std::string& timestamp,
                      const std::vector<std::string>& tags) {
  std::string out = R"({"id":"0","event_id":"0","object_id":"0","type":")";
  out += type;
  out += R"(","category":")";
  out += category;
  out += R"(","to_ids":true,"value":)";
  out += json_string(value);
  out += R"(,"comment":"","deleted":false,"disable_correlation":false,)";
  out += R"("timestamp":")";
  out += timestamp;
  out += R"(","Tag":[)";
  // Commas go only between tags, so an empty tag list prints as "Tag":[].
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i != 0) out += ',';
    out += tag(tags[i]);
  }
  out += "]}";
  return out;
}

class search_test : public api_test {
 protected:
  // The expected record timestamp is the modification time of db.thrt in whole seconds, read after
  // start() so it is the file the daemon loaded; a failed stat is recorded as a test failure.
  std::string mtime() {
    struct stat st;
    EXPECT_EQ(stat(dir_.file("db.thrt").c_str(), &st), 0);
    return std::to_string(st.st_mtime);
  }
};

TEST_F(search_test, attributes_with_their_tags_in_order) {
  start();
  const std::string values =
      R"(["threat.example","red.example","restricted.example",)"
      R"("unknown.example","","overlay.example","long-labels.example",)"
      R"("removed.example","d41d8cd98f00b204e9800998ecf8427e","10.1.2.3",)"
      R"("198.51.100.7"])";
  std::string t = mtime();
  const std::string net = "Network activity";
  // Each record's tags keep one order: confidence, TLP, feeds, categories, labels, then the
  // restricted and overlay marks. The md5 value is the only record in "Payload delivery". The
  // 319-byte label still shows as a tag.
  std::string expected =
      R"({"response":{"Attribute":[)" +
      attribute(
          "domain", net, "threat.example", t,
          {"havrel:confidence=\"80\"", "tlp:green", "havrel:feed=\"alpha\"",
           "havrel:feed=\"beta\"", "havrel:category=\"attack\"",
           "havrel:category=\"malware\"", "havrel:category=\"phishing\"",
           "havrel:category=\"botnet\"", "havrel:category=\"c2\"",
           "havrel:category=\"exploit\"", "havrel:category=\"ransomware\"",
           "havrel:category=\"spam\"", "havrel:category=\"scanner\"",
           "havrel:category=\"tor_exit\"", "havrel:category=\"proxy\"", "l1"}) +
      "," +
      attribute("domain", net, "red.example", t,
                {"havrel:confidence=\"90\"", "tlp:red", "havrel:feed=\"beta\"",
                 "havrel:restricted"}) +
      "," +
      attribute("domain", net, "restricted.example", t,
                {"havrel:confidence=\"60\"", "havrel:restricted"}) +
      "," +
      attribute("domain", net, "overlay.example", t,
                {"havrel:confidence=\"70\"", "havrel:overlay"}) +
      "," +
      attribute("domain", net, "long-labels.example", t,
                {"havrel:confidence=\"5\"", "tlp:clear", std::string(319, 'x'),
                 "short"}) +
      "," +
      attribute("md5", "Payload delivery", "d41d8cd98f00b204e9800998ecf8427e",
                t,
                {"havrel:confidence=\"75\"", "tlp:clear",
                 "havrel:feed=\"beta\"", "sample"}) +
      "," +
      attribute("ip-dst", net, "198.51.100.7", t,
                {"havrel:confidence=\"30\"", "tlp:green",
                 "havrel:feed=\"alpha\"", "havrel:category=\"scanner\""}) +
      "]}}";

  // Both paths, the wrapped and the top-level form, answer the same.
  const std::string bodies[] = {
      R"({"request":{"value":)" + values + R"(,"returnFormat":"json"}})",
      R"({"value":)" + values + R"(,"returnFormat":"json"})",
      R"({"request":"ignored","value":)" + values + "}",
  };
  // Two paths times three bodies: one wrapped in "request", one at the top level, and one at the
  // top level beside a non-object "request" that is ignored; all six must give the same 200 body.
  for (const char* path :
       {"/attributes/restSearch", "/attributes/restSearch/json"}) {
    for (const std::string& body : bodies) {
      // Only the first 30 bytes of the body label the trace, enough to tell the three forms apart.
      SCOPED_TRACE(std::string(path) + " " + body.substr(0, 30));
      reply r = post(path, keys::all(), body);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, expected);
    }
  }
}

TEST_F(search_test, what_a_key_may_not_see_is_left_out) {
  start();
  std::string t = mtime();
  // The restricted part alone: the confidence tag and the restricted mark.
  reply r =
      post("/attributes/restSearch", keys::restricted(),
           R"({"value":["red.example","threat.example","bare.example"]})");
  // The restricted key sees red.example only through its restricted part, so the confidence tag
  // carries the restricted confidence 20 and not the threat confidence 90. It sees nothing of
  // threat.example or bare.example, so they give no record.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"response":{"Attribute":[)" +
                attribute("domain", "Network activity", "red.example", t,
                          {"havrel:confidence=\"20\"", "havrel:restricted"}) +
                "]}}");
  // Nothing visible: an empty list, still 200.
  r = post("/attributes/restSearch", keys::none(),
           R"({"value":["threat.example","removed.example","nothing"]})");
  // With no visible part for any value, the reply is an empty Attribute array with status 200, not
  // an error.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"response":{"Attribute":[]}})");
}

}  // namespace
}  // namespace api_test
