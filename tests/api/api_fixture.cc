/*
 * Sets up the API tests: before each test it writes a key file, a threat file, an overlay file and
 * a previous-results file into the test directory, and start then launches the daemon pointed at
 * the three data files. lookup and post send requests that carry one of the keys as a bearer
 * token. write_threat takes a variant that is added to the confidences, so a test can rewrite the
 * threat file and tell the old contents from the new.
 */
#include "tests/api/api_fixture.h"

#include "writer/overlay_writer.h"
#include "writer/prev_writer.h"
#include "writer/thrt_writer.h"

namespace api_test {

// Only '"' and '\\' get a backslash; other bytes, control characters included, pass through
// unchanged, so a"b becomes "a\"b".
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The files are written here, before any test calls start, because start names them in the
// daemon's configuration.
void api_test::SetUp() {
  http_test::daemon_test::SetUp();
  write_key_file();
  write_threat();
  write_overlay();
  write_prev();
}

void api_test::write_key_file() {
  using http_test::digest_hex;
  // Each line is a key name, the hex digest of that key and an optional comma-separated list of
  // grants; the "none" key has no grants.
  std::string text =
      "all " + digest_hex(keys::all()) + " tlp:red,restricted,context\n" +
      "none " + digest_hex(keys::none()) + "\n" + "amber " +
      digest_hex(keys::amber()) + " tlp:amber\n" + "restricted " +
      digest_hex(keys::restricted()) + " restricted\n" + "context " +
      digest_hex(keys::context()) + " context\n";
  http_test::write_file(dir_.file("keys"), text, 0600);
}

void api_test::write_threat(int variant) {
  thrt_writer w;
  w.add_feed("alpha");
  w.add_feed("beta");
  w.add_feed("gamma");   // left out of feed_mask below
  w.set_feed_mask(0x3);  // alpha and beta
  // The variant is cut to 8 bits and added to most confidences, so variant 5 gives green 85; red's
  // restricted confidence of 20 is not shifted.
  uint8_t bump = static_cast<uint8_t>(variant);

  thrt_record green;  // every category bit, feeds inside and outside the mask
  green.confidence = 80 + bump;
  green.part_flags = 1;
  green.tlp = 2;
  green.categories = 0xFFFF;
  green.feeds = 0x7;
  green.tags = R"(["t1",{"k":"v"}])";
  green.labels = R"(["l1",2])";
  w.add_text("threat.example", green);

  thrt_record amber;  // labels an object, tags not JSON: both left out
  amber.confidence = 50 + bump;
  amber.part_flags = 1;
  amber.tlp = 4;
  amber.categories = 2;
  amber.feeds = 1;
  amber.tags = "[1,";
  amber.labels = R"({"a":1})";
  w.add_text("amber.example", amber);

  thrt_record red;  // threat and restricted parts
  red.confidence = 90 + bump;
  red.part_flags = 3;
  red.tlp = 8;
  red.restricted_confidence = 20;
  red.feeds = 2;
  w.add_text("red.example", red);

  thrt_record clear;
  clear.confidence = 10 + bump;
  clear.part_flags = 1;
  clear.tlp = 1;
  w.add_text("clear.example", clear);

  thrt_record unmarked;  // no TLP bit: the configured level applies
  unmarked.confidence = 40 + bump;
  unmarked.part_flags = 1;
  unmarked.tlp = 16;
  w.add_text("unmarked.example", unmarked);

  thrt_record restricted_only;
  restricted_only.part_flags = 2;
  restricted_only.restricted_confidence = 60 + bump;
  w.add_text("restricted.example", restricted_only);

  thrt_record bare;  // neither part, tags only
  bare.tags = R"(["only-tags"])";
  w.add_text("bare.example", bare);

  thrt_record digest;
  digest.confidence = 75 + bump;
  digest.part_flags = 1;
  digest.tlp = 1;
  digest.feeds = 2;
  digest.labels = R"(["sample"])";
  // One record is stored under five values of different shapes; removed.example is also removed by
  // the overlay, and threat.example is allowed there.
  w.add_text("d41d8cd98f00b204e9800998ecf8427e", digest);
  w.add_text("http://bad.example/x?q=1", digest);
  w.add_text("abuse@bad.example", digest);
  w.add_text("removed.example", digest);
  w.add_text("a%b", digest);  // a '%' inside a value is an ordinary byte

  thrt_record long_labels;  // a label tag of 320 bytes does not fit
  long_labels.confidence = 5 + bump;
  long_labels.part_flags = 1;
  long_labels.tlp = 1;
  long_labels.labels = "[\"" + std::string(319, 'x') + "\",\"" +
                       std::string(320, 'y') + "\",\"short\",7]";
  w.add_text("long-labels.example", long_labels);

  thrt_record net;
  net.confidence = 30 + bump;
  net.part_flags = 1;
  net.tlp = 2;
  net.categories = 256;  // scanner
  net.feeds = 1;
  w.add_ipv4(0xC6336400, 0xC63364FF, net);  // 198.51.100.0/24
  w.add_ipv4(0x0A010200, 0x0A0102FF, net);  // 10.1.2.0/24, private
  ipv6_address first{0x20, 0x01, 0x0d, 0xb8};
  ipv6_address last = first;
  for (int i = 4; i < 16; ++i) last[i] = 0xff;
  // add_ipv6 takes the index that add_record returns, while add_ipv4 takes the record itself; last
  // copies first's four bytes and fills bytes 4 to 15 with 0xff.
  w.add_ipv6(first, last, w.add_record(net));  // 2001:db8::/32

  std::string error;
  ASSERT_TRUE(w.write(dir_.file("db.thrt"), &error)) << error;
}

void api_test::write_overlay() {
  overlay_writer w;
  w.list("overlay.example", 70, 1, 2 | 4);
  w.list("quiet.example", 0, 1, 0);  // nothing to show
  w.remove("removed.example");
  w.allow("threat.example");
  w.tag("amber.example", 0, R"(["ov1"])");
  w.tag("obj.example", 0, R"({"not":"array"})");
  std::string error;
  ASSERT_TRUE(w.write(dir_.file("db.overlay"), &error)) << error;
}

void api_test::write_prev() {
  prev_writer w(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull);
  w.add("threat.example", {7, 3, 2});
  w.add("198.51.100.7", {70000, 65535, 1});
  w.set_reporting_edges(4);
  std::string error;
  ASSERT_TRUE(w.write(dir_.file("db.prev"), &error)) << error;
}

void api_test::start(const std::string& extra) {
  http_test::daemon_config cfg;
  cfg.with_prev = false;
  cfg.max_body = 1048576;
  cfg.map_files = map_files_;
  // The paths and the caller's extra are spliced into the configuration object as raw text, so a
  // non-empty extra must begin with a comma.
  cfg.extra = ", \"thrt\": \"" + dir_.file("db.thrt") + "\", \"overlay\": \"" +
              dir_.file("db.overlay") + "\", \"prev\": \"" +
              dir_.file("db.prev") + "\"" + extra;
  start_daemon(cfg);
}

// The value goes into the query string exactly as given, so a test must pass it already
// percent-encoded.
reply api_test::lookup(const std::string& key, const std::string& value) {
  return get("/v1/lookup?value=" + value, key);
}

// The body is sent as JSON with the key as a bearer token; send_body makes the request carry the
// body even when it is empty.
reply api_test::post(const std::string& path, const std::string& key,
                     const std::string& body) {
  http_test::request req;
  req.method = "POST";
  req.path = path;
  req.headers.push_back(bearer(key));
  req.headers.push_back("Content-Type: application/json");
  req.body = body;
  req.send_body = true;
  return http_test::perform(port_, req);
}

}  // namespace api_test
