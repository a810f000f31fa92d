// A database that holds every case the lookup API renders, and keys with
// each grant combination, served by the real daemon.
#ifndef ZAVOZER_TESTS_API_API_FIXTURE_H
#define ZAVOZER_TESTS_API_API_FIXTURE_H

#include <string>
#include <vector>

#include "tests/http/daemon_fixture.h"

namespace api_test {

using http_test::reply;

// Key texts, one per grant combination.
struct keys {
  static std::string all() { return http_test::make_key(40, 'a'); }
  static std::string none() { return http_test::make_key(40, 'n'); }
  static std::string amber() { return http_test::make_key(40, 'm'); }
  static std::string restricted() { return http_test::make_key(40, 'r'); }
  static std::string context() { return http_test::make_key(40, 'c'); }
};

class api_test : public http_test::daemon_test {
 protected:
  bool start_in_setup() override { return false; }
  void SetUp() override;

  // Writes the three data files; `variant` changes every threat record's
  // confidence (variant 0: as listed, 1: +1), so that two generations give
  // different answers.
  void write_threat(int variant = 0);
  void write_overlay();
  void write_prev();
  void write_key_file();
  // Starts the daemon over the three files with `extra` configuration.
  void start(const std::string& extra = "");

  reply lookup(const std::string& key, const std::string& value);
  reply post(const std::string& path, const std::string& key,
             const std::string& body);

  bool map_files_ = false;  // start() keeps the data files mapped
};

// The same, in both memory modes.
class api_memory_test : public api_test,
                        public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    map_files_ = GetParam();
    api_test::SetUp();
  }
};

// The JSON string literal of a text (quotes and backslashes escaped).
std::string json_string(const std::string& text);

}  // namespace api_test

#endif  // ZAVOZER_TESTS_API_API_FIXTURE_H
