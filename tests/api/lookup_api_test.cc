// The lookup endpoints end to end: exact reply texts per key and value,
// batches equal to the single answers, percent decoding, batch limits and
// every error message, and one generation per batch while reloads run.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/api/api_fixture.h"

namespace api_test {
namespace {

// The prevalence block of a value never seen. It is appended by hand to the expected bodies of
// keys that see context, like keys::all and keys::context; keys::none never shows it.
const std::string prev0 = R"("prevalence":{"count":0,"edges":0,"sources":0})";

// One expected GET reply. The key is a function pointer, so the table can hold keys::all and the
// others directly and make the key text only when the case runs.
struct get_case {
  std::string (*key)();
  const char* value;  // as sent in the query, still percent-encoded
  long status;
  std::string body;
};

// Builds the table fresh on each call; the first entry also serves as the expected body of the
// path form.
std::vector<get_case> get_cases() {
  // The fullest reply: a marked indicator with providers and feeds, the cti part with labels that
  // keep mixed element types ("l1", 2), context tags holding an object, the "allowed" disposition
  // and a non-zero prevalence.
  const std::string threat_all =
      R"({"value":"threat.example","matched":true,"threat":{"indicator":{"type":"domain-name","confidence":"High","marking":{"tlp":"GREEN"},"provider":["alpha","beta"]},"feed":{"name":["alpha","beta"]}},"havrel":{"cti":{"confidence":80,"categories":["attack","malware","phishing","botnet","c2","exploit","ransomware","spam","scanner","tor_exit","proxy"],"tlp":["green"],"feeds":["alpha","beta"],"labels":["l1",2]},"tags":["t1",{"k":"v"}],"disposition":"allowed","prevalence":{"count":7,"edges":3,"sources":2}}})";
  // The cti part shared by the md5, URL and email values, which all carry the same confidence,
  // TLP, feed and label.
  const std::string digest_cti =
      R"("cti":{"confidence":75,"categories":[],"tlp":["clear"],"feeds":["beta"],"labels":["sample"]})";
  // Slashes in values print escaped ("http:\/\/..."), as libfastjson's plain form prints them.
  // keys::none still sees the CLEAR-marked email record, but without prevalence, since it lacks
  // context.
  return {
      // Every part shown to the key that holds every grant.
      {keys::all, "threat.example", 200, threat_all},
      // Labels that are an object and tags that are no JSON are left out;
      // the overlay 'T' tags are shown.
      {keys::all, "amber.example", 200,
       R"({"value":"amber.example","matched":true,"threat":{"indicator":{"type":"domain-name","confidence":"Medium","marking":{"tlp":"AMBER"},"provider":["alpha"]},"feed":{"name":["alpha"]}},"havrel":{"cti":{"confidence":50,"categories":["malware"],"tlp":["amber"],"feeds":["alpha"]},"overlay_tags":["ov1"],)" +
           prev0 + "}}"},
      {keys::all, "red.example", 200,
       R"({"value":"red.example","matched":true,"threat":{"indicator":{"type":"domain-name","confidence":"High","marking":{"tlp":"RED"},"provider":["beta"]},"feed":{"name":["beta"]}},"havrel":{"cti":{"confidence":90,"categories":[],"tlp":["red"],"feeds":["beta"]},"restricted":{"confidence":20},)" +
           prev0 + "}}"},
      // An unnamed TLP bit gives no marking; the record counts as amber.
      {keys::all, "unmarked.example", 200,
       R"({"value":"unmarked.example","matched":true,"threat":{"indicator":{"type":"domain-name","confidence":"Medium","provider":[]},"feed":{"name":[]}},"havrel":{"cti":{"confidence":40,"categories":[],"tlp":[],"feeds":[]},)" +
           prev0 + "}}"},
      {keys::all, "restricted.example", 200,
       R"({"value":"restricted.example","matched":true,"threat":{"indicator":{"type":"domain-name","confidence":"Medium"}},"havrel":{"restricted":{"confidence":60},)" +
           prev0 + "}}"},
      // A record with neither part: not matched, its tags are context.
      {keys::all, "bare.example", 200,
       R"({"value":"bare.example","matched":false,"havrel":{"tags":["only-tags"],)" +
           prev0 + "}}"},
      {keys::all, "d41d8cd98f00b204e9800998ecf8427e", 200,
       R"({"value":"d41d8cd98f00b204e9800998ecf8427e","matched":true,"threat":{"indicator":{"type":"file","confidence":"High","marking":{"tlp":"CLEAR"},"provider":["beta"]},"feed":{"name":["beta"]}},"havrel":{)" +
           digest_cti + "," + prev0 + "}}"},
      {keys::all, "http://bad.example/x?q=1", 200,
       R"({"value":"http:\/\/bad.example\/x?q=1","matched":true,"threat":{"indicator":{"type":"url","confidence":"High","marking":{"tlp":"CLEAR"},"provider":["beta"]},"feed":{"name":["beta"]}},"havrel":{)" +
           digest_cti + "," + prev0 + "}}"},
      {keys::none, "abuse@bad.example", 200,
       R"({"value":"abuse@bad.example","matched":true,"threat":{"indicator":{"type":"email-addr","confidence":"High","marking":{"tlp":"CLEAR"},"provider":["beta"]},"feed":{"name":["beta"]}},"havrel":{)" +
           digest_cti + "}}"},
      // Removed by the overlay: nothing but the value, for every key.
      {keys::all, "removed.example", 200,
       R"({"value":"removed.example","matched":false})"},
      {keys::none, "removed.example", 200,
       R"({"value":"removed.example","matched":false})"},
      {keys::all, "overlay.example", 200,
       R"({"value":"overlay.example","matched":true,"threat":{"indicator":{"type":"domain-name","confidence":"High"}},"havrel":{"overlay":{"confidence":70,"categories":["malware","phishing"]},)" +
           prev0 + "}}"},
      // An overlay listing without confidence or categories shows nothing.
      {keys::all, "quiet.example", 200,
       R"({"value":"quiet.example","matched":false,"havrel":{)" + prev0 + "}}"},
      // Overlay tags that are not an array are left out.
      {keys::all, "obj.example", 200,
       R"({"value":"obj.example","matched":false,"havrel":{)" + prev0 + "}}"},
      {keys::all, "198.51.100.7", 200,
       R"({"value":"198.51.100.7","matched":true,"threat":{"indicator":{"type":"ipv4-addr","confidence":"Medium","marking":{"tlp":"GREEN"},"provider":["alpha"]},"feed":{"name":["alpha"]}},"havrel":{"cti":{"confidence":30,"categories":["scanner"],"tlp":["green"],"feeds":["alpha"]},"prevalence":{"count":70000,"edges":65535,"sources":1}}})"},
      // A listed private address is withheld; the private mark shows to all.
      {keys::all, "10.1.2.3", 200,
       R"({"value":"10.1.2.3","matched":false,"havrel":{)" + prev0 +
           R"(,"private":true}})"},
      {keys::none, "10.1.2.3", 200,
       R"({"value":"10.1.2.3","matched":false,"havrel":{"private":true}})"},
      {keys::none, "fe80::1", 200,
       R"({"value":"fe80::1","matched":false,"havrel":{"private":true}})"},
      {keys::amber, "2001:db8::5", 200,
       R"({"value":"2001:db8::5","matched":true,"threat":{"indicator":{"type":"ipv6-addr","confidence":"Medium","marking":{"tlp":"GREEN"},"provider":["alpha"]},"feed":{"name":["alpha"]}},"havrel":{"cti":{"confidence":30,"categories":["scanner"],"tlp":["green"],"feeds":["alpha"]}}})"},
      // TLP ceilings: clear sees clear only; amber sees the unmarked record.
      {keys::none, "threat.example", 200,
       R"({"value":"threat.example","matched":false})"},
      {keys::none, "unmarked.example", 200,
       R"({"value":"unmarked.example","matched":false})"},
      {keys::amber, "unmarked.example", 200, R"({"value":"unmarked.example","matched":true,"threat":{"indicator":{"type":"domain-name","confidence":"Medium","provider":[]},"feed":{"name":[]}},"havrel":{"cti":{"confidence":40,"categories":[],"tlp":[],"feeds":[]}}})"},
      {keys::amber, "red.example", 200,
       R"({"value":"red.example","matched":false})"},
      // The threat part hidden, the restricted part shown: its confidence.
      {keys::restricted, "red.example", 200,
       R"({"value":"red.example","matched":true,"threat":{"indicator":{"type":"domain-name","confidence":"Low"}},"havrel":{"restricted":{"confidence":20}}})"},
      {keys::amber, "restricted.example", 200,
       R"({"value":"restricted.example","matched":false})"},
      // Context without TLP: tags, disposition and prevalence, no threat.
      {keys::context, "threat.example", 200,
       R"({"value":"threat.example","matched":false,"havrel":{"tags":["t1",{"k":"v"}],"disposition":"allowed","prevalence":{"count":7,"edges":3,"sources":2}}})"},
      {keys::context, "overlay.example", 200,
       R"({"value":"overlay.example","matched":true,"threat":{"indicator":{"type":"domain-name","confidence":"High"}},"havrel":{"overlay":{"confidence":70,"categories":["malware","phishing"]},)" +
           prev0 + "}}"},
      {keys::amber, "overlay.example", 200,
       R"({"value":"overlay.example","matched":false})"},
      {keys::none, "unknown.example", 200,
       R"({"value":"unknown.example","matched":false})"},
  };
}

// Runs once per memory mode. Each case checks the status, the exact body and the JSON content
// type, so any change in key order or spacing fails.
TEST_P(api_memory_test, get_replies_per_key_and_value) {
  start();
  for (const get_case& c : get_cases()) {
    SCOPED_TRACE(c.value);
    // lookup sends the value in the query form; the path form is checked once after the loop
    // through get.
    reply r = lookup(c.key(), c.value);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers["content-type"], "application/json");
  }
  // The path form answers the same as the query form.
  EXPECT_EQ(get("/v1/lookup/threat.example", keys::all()).body,
            get_cases()[0].body);
}

TEST_P(api_memory_test, post_equals_the_single_answers_in_order) {
  start();
  // The list holds a repeated value, an empty string, a 4097-byte value and a private address. The
  // batch must return one result per value in the same order, repeats included.
  std::vector<std::string> values = {"threat.example",
                                     "10.1.2.3",
                                     "removed.example",
                                     "threat.example",
                                     "",
                                     "2001:db8::5",
                                     "overlay.example",
                                     std::string(4097, 'x'),
                                     "unknown.example"};
  // Each of three grant sets builds its expected batch text from that key's own single answers, so
  // the batch may differ from the GET replies only in its wrapping.
  for (auto key : {keys::all, keys::none, keys::context}) {
    std::string body = "{\"values\":[";
    // Generation 1 is the first load; nothing reloads in this test.
    std::string expected = R"({"generation":1,"results":[)";
    for (size_t i = 0; i < values.size(); ++i) {
      body += (i ? "," : "") + json_string(values[i]);
      std::string single;
      // An empty value cannot go through the GET form, which would answer "no value". Its batch
      // entry is therefore written by hand: the batch reports "invalid argument" in its place
      // instead of failing the request.
      if (values[i].empty()) {
        single = R"({"error":"invalid argument"})";
      } else {
        // The 4097-byte value gets 400 as a single GET. Its error body still becomes its entry in
        // the batch, and the batch as a whole stays 200.
        reply one = lookup(key(), values[i]);
        single = one.body;
        EXPECT_EQ(one.status, values[i].size() > 4096 ? 400 : 200);
      }
      expected += (i ? "," : "") + single;
    }
    body += "]}";
    expected += "]}";
    reply r = post("/v1/lookup", key(), body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, expected);
  }
  // A single string is a list of one.
  reply one = post("/v1/lookup", keys::none(), R"({"values":"clear.example"})");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, R"({"generation":1,"results":[)" +
                          lookup(keys::none(), "clear.example").body + "]}");
}

TEST_F(api_test, percent_decoding_of_get_values) {
  start();
  struct decode_case {
    std::string encoded;
    long status;
    std::string body;
  } cases[] = {
      {"%41", 200, R"({"value":"A","matched":false})"},
      {"a%2bb", 200, R"({"value":"a+b","matched":false})"},
      {"%0a", 200, R"({"value":"\n","matched":false})"},
      {"a%b", 400, R"({"error":"bad percent escape in the value"})"},
      {"%00", 400, R"({"error":"bad percent escape in the value"})"},
      {"abc%", 400, R"({"error":"bad percent escape in the value"})"},
      {"abc%4", 400, R"({"error":"bad percent escape in the value"})"},
      {"%g1", 400, R"({"error":"bad percent escape in the value"})"},
      {"", 400, R"({"error":"no value"})"},
  };
  for (const decode_case& c : cases) {
    SCOPED_TRACE(c.encoded);
    reply r = lookup(keys::none(), c.encoded);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // In the path form %61 decodes to 'a' and %25 to '%', so the value is a%b. That record is
  // CLEAR-marked, so keys::none sees its threat and cti parts.
  EXPECT_EQ(
      get("/v1/lookup/%61%25b", keys::none()).body,
      R"({"value":"a%b","matched":true,"threat":{"indicator":{"type":"domain-name","confidence":"High","marking":{"tlp":"CLEAR"},"provider":["beta"]},"feed":{"name":["beta"]}},"havrel":{"cti":{"confidence":75,"categories":[],"tlp":["clear"],"feeds":["beta"],"labels":["sample"]}}})");
  // A plain '+' is no space to this decoder, in the path as in the query.
  EXPECT_EQ(get("/v1/lookup/a+b", keys::none()).body,
            R"({"value":"a+b","matched":false})");
  // Only the body is checked here: a trailing slash and no value segment at all both answer "no
  // value".
  EXPECT_EQ(get("/v1/lookup/", keys::none()).body, R"({"error":"no value"})");
  EXPECT_EQ(get("/v1/lookup", keys::none()).body, R"({"error":"no value"})");

  // 4096 escaped bytes are 12288 encoded: looked up. One byte more is
  // refused before decoding; 4097 decoded bytes fail in the lookup.
  std::string max;
  // 4096 copies of "%41" make 12288 encoded bytes that decode to 4096 'A's, the largest value
  // accepted.
  for (int i = 0; i < 4096; ++i) max += "%41";
  reply r = lookup(keys::none(), max);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"value":")" + std::string(4096, 'A') + R"(","matched":false})");
  // 12289 encoded bytes exceed the encoded limit, which gives the same status and message as the
  // decoded-length refusal below, so only the inputs tell the two checks apart.
  r = lookup(keys::none(), max + "A");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"value too long"})");
  r = lookup(keys::none(), std::string(4097, 'A'));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"value too long"})");
}

TEST_F(api_test, batch_limits_and_error_messages) {
  start(", \"max_batch\": 3");
  // Each case gives a body and its expected status. Some show that data after the object is
  // refused while trailing whitespace is read. restSearch uses "value" and checks returnFormat
  // before the value, since "xml" without a value gets the format error. Only exactly "json" or
  // null pass. A value starting with '!' or '%', or ending in '%', is refused; an inner '%' and
  // the empty string are not.
  struct error_case {
    const char* path;
    std::string body;
    long status;
    // Nesting counts the outer object: the refused case has one object and eight arrays (nine
    // levels), the accepted one an object and six arrays (seven levels).
    const char* message;  // nullptr: 200
  } cases[] = {
      {"/v1/lookup", R"({"values":["a","b","c"]})", 200, nullptr},
      {"/v1/lookup", R"({"values":["a","b","c","d"]})", 400,
       "more values than max_batch"},
      {"/v1/lookup", "[1]", 400, "the body is not a JSON object"},
      {"/v1/lookup", "\"values\"", 400, "the body is not a JSON object"},
      {"/v1/lookup", R"({"values":"a"} {"values":"b"})", 400,
       "the body is not a JSON object"},
      {"/v1/lookup", R"({"values":"a"}x)", 400,
       "the body is not a JSON object"},
      {"/v1/lookup", "{\"values\":\"a\"} \r\n\t", 200, nullptr},
      // Nesting: seven levels are read, nine are refused.
      {"/v1/lookup", R"({"values":[[[[[[[["a"]]]]]]]]})", 400,
       "the body is not a JSON object"},
      {"/v1/lookup", R"({"v":[[[[[["a"]]]]]], "values":"a"})", 200, nullptr},
      {"/v1/lookup", "{\"values\"", 400, "the body is not a JSON object"},
      {"/v1/lookup", "{}", 400, "values is required"},
      {"/v1/lookup", R"({"values":null})", 400, "values is required"},
      {"/v1/lookup", R"({"values":{}})", 400,
       "values must be a string or an array of strings"},
      {"/v1/lookup", R"({"values":1})", 400,
       "values must be a string or an array of strings"},
      {"/v1/lookup", R"({"values":[]})", 400, "no value"},
      {"/v1/lookup", R"({"values":["a",1]})", 400,
       "every value must be a string"},
      {"/v1/lookup", R"({"values":["a",null]})", 400,
       "every value must be a string"},
      {"/attributes/restSearch", R"({"value":["a","b","c","d"]})", 400,
       "more values than max_batch"},
      {"/attributes/restSearch", "[]", 400, "the body is not a JSON object"},
      {"/attributes/restSearch", "{}", 400, "value is required"},
      {"/attributes/restSearch", R"({"value":null})", 400, "value is required"},
      {"/attributes/restSearch", R"({"value":[]})", 400, "no value"},
      {"/attributes/restSearch", R"({"value":{}})", 400,
       "values must be a string or an array of strings"},
      {"/attributes/restSearch", R"({"value":[true]})", 400,
       "every value must be a string"},
      {"/attributes/restSearch", R"({"value":"a","returnFormat":"JSON"})", 400,
       "returnFormat json is the only format"},
      {"/attributes/restSearch", R"({"value":"a","returnFormat":1})", 400,
       "returnFormat json is the only format"},
      {"/attributes/restSearch", R"({"returnFormat":"xml"})", 400,
       "returnFormat json is the only format"},
      {"/attributes/restSearch", R"({"value":"a","returnFormat":null})", 200,
       nullptr},
      {"/attributes/restSearch", R"({"value":"a","returnFormat":"json"})", 200,
       nullptr},
      {"/attributes/restSearch", R"({"value":["threat.example","!x"]})", 400,
       "wildcards and negation are not supported: values match exactly"},
      {"/attributes/restSearch", R"({"value":["%x","threat.example"]})", 400,
       "wildcards and negation are not supported: values match exactly"},
      {"/attributes/restSearch", R"({"value":"x%"})", 400,
       "wildcards and negation are not supported: values match exactly"},
      {"/attributes/restSearch", R"({"value":["a%b",""]})", 200, nullptr},
  };
  // Every case posts with keys::all, so no refusal here comes from missing grants.
  for (const error_case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    reply r = post(c.path, keys::all(), c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.message != nullptr) {
      EXPECT_EQ(r.body, std::string(R"({"error":")") + c.message + "\"}");
    } else {
      // A success body is only checked to hold no "error" key.
      EXPECT_EQ(r.body.find("\"error\""), std::string::npos) << r.body;
    }
  }
}

TEST_P(api_memory_test, each_batch_comes_from_one_generation) {
  start();
  // Every value's confidence moves with the variant of the threat file, and
  // the variant alternates with each generation the reloads publish.
  const char* names[] = {"threat.example", "amber.example", "red.example",
                         "clear.example", "unmarked.example"};
  // The confidences written by write_threat(0) for the five names, in order; variant 1 adds one to
  // each.
  const int base[] = {80, 50, 90, 10, 40};
  std::string body = "{\"values\":[";
  // 1000 values cycle through the five names, so value i must show base[i % 5] plus the variant.
  for (int i = 0; i < 1000; ++i) {
    body += std::string(i ? "," : "") + "\"" + names[i % 5] + "\"";
  }
  body += "]}";

  std::atomic<bool> done{false};
  std::atomic<int> checked{0};
  // The client thread posts the same batch until done is set. It checks every reply against the
  // variant that the reply's own generation implies, so a batch mixing two loads fails.
  std::thread client([&] {
    while (!done.load()) {
      reply r = post("/v1/lookup", keys::all(), body);
      if (r.status != 200) {
        ADD_FAILURE() << r.status << " " << r.error;
        return;
      }
      size_t g = r.body.find("\"generation\":");
      // 13 is the length of "\"generation\":", which puts atoi on the first digit.
      int generation = std::atoi(r.body.c_str() + g + 13);
      // Generation 1 is the first load (variant 0). Round k writes variant k % 2 and publishes
      // generation k + 1, so the variant is (generation - 1) % 2; for example, generation 2 comes
      // from round 1, variant 1.
      int variant = (generation - 1) % 2;
      size_t at = 0;
      for (int i = 0; i < 1000; ++i) {
        // Searching on from the last match reads the results in batch order. 20 is the length of
        // "\"cti\":{\"confidence\":", so at lands on the number.
        at = r.body.find("\"cti\":{\"confidence\":", at);
        // A failed ASSERT returns from the lambda only: it ends the client thread while the reload
        // rounds go on.
        ASSERT_NE(at, std::string::npos);
        at += 20;
        int confidence = std::atoi(r.body.c_str() + at);
        ASSERT_EQ(confidence, base[i % 5] + variant)
            << "value " << i << " of generation " << generation;
      }
      checked.fetch_add(1);
    }
  });
  for (int round = 1; round <= 12; ++round) {
    // Let at least one batch finish in each generation before the next.
    int seen = checked.load();
    // Waits up to 500 × 10 ms for one more batch to finish; on timeout the round goes on anyway.
    for (int i = 0; i < 500 && checked.load() == seen; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The mark makes logged() look only at output written after it, so an older reload line cannot
    // satisfy the check.
    size_t from = daemon_.mark();
    write_threat(round % 2);
    daemon_.signal(SIGHUP);
    // Waiting for the reload line keeps two rewrites of the threat file from overlapping.
    ASSERT_TRUE(logged("reload: replaced thrt", from)) << daemon_.err();
  }
  done = true;
  client.join();
  // At least one batch must have been fully checked, or the test proved nothing about generations.
  EXPECT_GT(checked.load(), 0);
}

// The bool parameter sets map_files_ before setup, giving one run with the data files kept mapped
// and one without.
INSTANTIATE_TEST_SUITE_P(memory, api_memory_test, ::testing::Bool(),
                         http_test::memory_mode_name);

}  // namespace
}  // namespace api_test
