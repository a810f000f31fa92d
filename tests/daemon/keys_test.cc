// The key file: grants, every refusal with its line counter, the key
// limit, SHA-256 against the FIPS 180-4 examples, lookup by digest in a full
// set, and the reload swap.
#include "daemon/keys.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "daemon/config.h"
#include "tests/daemon/child.h"
#include "tests/daemon/files.h"

namespace {

// Writes two lower-case hex digits per byte, so a 32-byte digest becomes the same 64-character
// form the key file uses and can be compared with digest_a.
std::string hex(const uint8_t* bytes, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(two, sizeof two, "%02x", bytes[i]);
    s += two;
  }
  return s;
}

// As hex text, 64 'a' decodes to 32 bytes of 0xaa; the load test writes digest_b in upper case and
// expects this lower-case form back.
const std::string digest_a(64, 'a');
const std::string digest_b(64, 'b');

TEST(Sha256Test, FipsExamples) {
  const std::string million(1000000, 'a');
  // The 56-byte input leaves no room for the 0x80 byte and the 64-bit length in its block, so
  // padding spills into a second block; the million-byte input runs many blocks.
  const std::pair<std::string, const char*> cases[] = {
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, expected] : cases) {
    // Traces by size because printing the million-byte input would bury the failure.
    SCOPED_TRACE(input.size());
    uint8_t out[32];
    sha256_digest(input.data(), input.size(), out);
    EXPECT_EQ(hex(out, 32), expected);
  }
}

// One expected record: max_tlp is 0 with no TLP grant, then 1, 2 and 3 for green, amber and red;
// restricted and context are 0 or 1.
struct loaded {
  const char* name;
  int32_t max_tlp;
  int32_t restricted;
  int32_t context;
};

TEST(KeyFileTest, LoadsNamesDigestsAndGrants) {
  scratch_dir dir;
  // Covers a comment line, an empty line, tabs as separators, upper-case hex, a trailing comment
  // after blanks, CRLF, two TLP grants where the last wins, empty items between commas, a blank
  // CRLF line, and a last line with a 64-character name, a bare CR and no newline.
  const std::string text =
      "# two services\n"
      "ingest-01 " +
      digest_a +
      " tlp:amber,restricted\n"
      "\n"
      "\t\tplain_key.2\t\t" +
      std::string(64, 'B') +
      "   # no grants\r\n"
      "all " +
      std::string(63, 'c') +
      "d tlp:amber,restricted,context\n"
      "last-wins " +
      std::string(63, 'c') +
      "e tlp:green,tlp:red\n"
      "commas " +
      std::string(63, 'c') +
      "f ,,tlp:green,,\n"
      "   \r\n" +
      std::string(64, 'n') + " " + std::string(63, 'c') + "0\r";
  const std::string path = dir.write("keys", text, 0644);
  char msg[msg_buffer_size] = "";
  key_set* set = load_key_file(path.c_str(), msg);
  ASSERT_NE(set, nullptr) << msg;
  const loaded expected[] = {
      {"ingest-01", 2, 1, 0}, {"plain_key.2", 0, 0, 0}, {"all", 2, 1, 1},
      {"last-wins", 3, 0, 0}, {"commas", 1, 0, 0},
  };
  // Six keys load; the sixth is checked apart because its name is the 64-character maximum, and
  // the four 'c' digests differ only in their last character so none counts as repeated.
  ASSERT_EQ(set->entry_count, 6u);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_STREQ(set->entries[i].name, expected[i].name);
    EXPECT_EQ(set->entries[i].max_tlp, expected[i].max_tlp);
    EXPECT_EQ(set->entries[i].restricted, expected[i].restricted);
    EXPECT_EQ(set->entries[i].context, expected[i].context);
  }
  EXPECT_EQ(std::string(set->entries[5].name), std::string(64, 'n'));
  EXPECT_EQ(hex(set->entries[0].digest, 32), digest_a);
  // Upper-case hex is the same digest as lower-case.
  EXPECT_EQ(hex(set->entries[1].digest, 32), digest_b);
  // The array is the full 1024 records, the unused ones zeroed.
  EXPECT_EQ(set->entries[max_keys - 1].name[0], '\0');
  free_key_set(set);
  // Freeing a null set is expected to do nothing.
  free_key_set(nullptr);
}

TEST(KeyFileTest, RefusalsWithLineCounters) {
  struct refusal {
    std::string text;
    std::string msg;  // %P is the path
    mode_t mode = 0600;
  };
  const std::string ok = "good " + digest_a + "\n";
  const std::string long_grant(300, 'g');
  const refusal cases[] = {
      {"", "%P holds no key"},
      {"# only a comment\n\n   \n\t\r\n", "%P holds no key"},
      {ok, "%P is writable by group or other", 0664},
      {ok, "%P is writable by group or other", 0646},
      {ok + std::string("\0", 1), "%P holds a NUL byte"},
      {"lonely\n", "%P:1: want <name> <sha256> [grants]"},
      {"a " + digest_a + " tlp:red extra\n",
       "%P:1: want <name> <sha256> [grants]"},
      // Empty lines are not counted; blank, comment and CR-only lines are.
      {"\n\n\nlonely\n", "%P:1: want <name> <sha256> [grants]"},
      {"   \nlonely\n", "%P:2: want <name> <sha256> [grants]"},
      {"# c\n\n\r\nlonely\n", "%P:3: want <name> <sha256> [grants]"},
      // A '#' inside a name cuts the line there.
      {"na#me " + digest_a + "\n", "%P:1: want <name> <sha256> [grants]"},
      {std::string(65, 'n') + " " + digest_a + "\n",
       "%P:1: a name is 1 to 64 letters, digits, '-', '_' or '.'"},
      {ok + "a/b " + digest_b + "\n",
       "%P:2: a name is 1 to 64 letters, digits, '-', '_' or '.'"},
      {"a:b " + digest_b + "\n",
       "%P:1: a name is 1 to 64 letters, digits, '-', '_' or '.'"},
      {"a " + std::string(63, 'a') + "\n",
       "%P:1: the digest is 64 hex characters (zavozer -k)"},
      {"a " + std::string(65, 'a') + "\n",
       "%P:1: the digest is 64 hex characters (zavozer -k)"},
      {"a " + std::string(63, 'a') + "g\n",
       "%P:1: the digest is 64 hex characters (zavozer -k)"},
      {"a " + digest_a + " tlp:AMBER\n", "%P:1: unknown TLP \"AMBER\""},
      {"a " + digest_a + " tlp:\n", "%P:1: unknown TLP \"\""},
      {"a " + digest_a + " restricted,ctx\n", "%P:1: unknown grant \"ctx\""},
      {"a " + digest_a + " Context\n", "%P:1: unknown grant \"Context\""},
      // The inner text is cut at 255 bytes.
      {"a " + digest_a + " " + long_grant + "\n",
       "%P:1: unknown grant \"" + long_grant.substr(0, 255 - 15)},
      {ok + "other " + digest_a + "\n", "%P:2: name or digest repeated"},
      {ok + "good " + digest_b + "\n", "%P:2: name or digest repeated"},
      // The same digest written in the other case is still the same.
      {ok + "other " + std::string(64, 'A') + "\n",
       "%P:2: name or digest repeated"},
  };
  scratch_dir dir;
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    // Each case rewrites the same file name; write truncates it and sets the mode anew, so a
    // group-writable mode does not carry over to the next case.
    const std::string path = dir.write("keys", c.text, c.mode);
    std::string expected = c.msg;
    // Every message holds exactly one %P, replaced by the real path.
    expected.replace(expected.find("%P"), 2, path);
    char msg[msg_buffer_size] = "";
    key_set* set = load_key_file(path.c_str(), msg);
    EXPECT_EQ(set, nullptr);
    free_key_set(set);
    EXPECT_EQ(std::string(msg), expected);
    // The text alone, without the file: the same refusal, but for the
    // file's mode, which only the file has.
    if (c.mode != 0600) continue;
    char text_msg[msg_buffer_size] = "";
    // The size is passed apart from the data, so the case with the embedded NUL byte reaches the
    // parser too.
    set = parse_key_file(path.c_str(), c.text.data(), c.text.size(), text_msg);
    EXPECT_EQ(set, nullptr);
    free_key_set(set);
    EXPECT_EQ(std::string(text_msg), expected);
  }
}

TEST(KeyFileTest, HoldsAtMost1024Keys) {
  scratch_dir dir;
  std::string text;
  // Names k0 to k1023; key_line gives each a different digest, so the file holds exactly max_keys
  // distinct keys.
  for (unsigned i = 0; i < max_keys; ++i) {
    std::string name = "k";
    name += std::to_string(i);
    text += key_line(name, i);
  }
  const std::string full = dir.write("full", text);
  char msg[msg_buffer_size] = "";
  key_set* set = load_key_file(full.c_str(), msg);
  ASSERT_NE(set, nullptr) << msg;
  EXPECT_EQ(set->entry_count, max_keys);
  EXPECT_STREQ(set->entries[max_keys - 1].name, "k1023");
  free_key_set(set);

  // The limit comes before the line is looked at.
  const std::string over = dir.write("over", text + "?? x\n");
  EXPECT_EQ(load_key_file(over.c_str(), msg), nullptr);
  EXPECT_EQ(std::string(msg), over + ": more than 1024 keys");
}

TEST(KeyLookupTest, FindsEveryKeyOfAFullSetByItsDigest) {
  // 1,024 keys in the file in no particular order of their digests: each
  // one is found with its own record, and texts one byte off are not.
  scratch_dir dir;
  std::string text;
  std::vector<std::string> texts;
  for (unsigned i = 0; i < max_keys; ++i) {
    // Every text ends in 32 'k' bytes, the padding that the one-bit change below lands in.
    texts.push_back("key-text-" + std::to_string(i * 7919 % 10007) +
                    std::string(32, 'k'));
    uint8_t digest[32];
    sha256_digest(texts.back().data(), texts.back().size(), digest);
    text += "k" + std::to_string(i) + " " + hex(digest, 32) +
            (i % 2 == 0 ? " tlp:red\n" : "\n");
  }
  const std::string path = dir.write("keys", text);
  char msg[msg_buffer_size] = "";
  // find_key and key_serial are called with nullptr, and both then work on the set installed in
  // current_keys.
  current_keys = load_key_file(path.c_str(), msg);
  ASSERT_NE(current_keys, nullptr) << msg;
  const uint64_t serial = key_serial(nullptr);
  EXPECT_NE(serial, 0u);
  for (unsigned i = 0; i < max_keys; ++i) {
    api_key found{};
    uint64_t found_serial = 0;
    ASSERT_TRUE(find_key(nullptr, texts[i].data(), texts[i].size(), &found,
                         &found_serial))
        << i;
    EXPECT_EQ(std::string(found.name), "k" + std::to_string(i));
    // Even-numbered keys were written with tlp:red, giving 3; odd ones have no grant and give 0.
    EXPECT_EQ(found.max_tlp, i % 2 == 0 ? 3 : 0);
    EXPECT_EQ(found_serial, serial);
    std::string off = texts[i];
    // For i = 5 this flips the sixth byte from the end, 'k' (0x6b) becoming 'j' (0x6a), so the
    // text hashes to a digest that is not in the set.
    off[off.size() - 1 - i % 32] ^= 1;  // in the padding: no other key
    EXPECT_FALSE(
        find_key(nullptr, off.data(), off.size(), &found, &found_serial));
  }
  // Another load of the same file is another set, with another serial.
  key_set* again = load_key_file(path.c_str(), msg);
  ASSERT_NE(again, nullptr) << msg;
  EXPECT_NE(again->serial, serial);
  EXPECT_NE(again->serial, 0u);
  free_key_set(again);
  free_key_set(current_keys);
  current_keys = nullptr;
  // With no set installed the serial reads 0, which is why a loaded set's serial must never be 0.
  EXPECT_EQ(key_serial(nullptr), 0u);
}

TEST(KeyFileTest, UnreadableFilesGiveTheReadersMessage) {
  scratch_dir dir;
  // Twice the 1048576-byte limit that key files are read with.
  const std::string big = dir.write("big", std::string(2 * 1048576, '#'));
  const std::string fifo = dir.at("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string garbage =
      dir.write("garbage", std::string("\xff\xfe\x01\x02 \x80\x81\n", 8));
  const std::pair<std::string, std::string> cases[] = {
      {big, big + ": larger than 1048576 bytes"},
      {dir.path(), dir.path() + ": not a regular file"},
      {fifo, fifo + ": not a regular file"},
      {garbage,
       garbage + ":1: a name is 1 to 64 letters, digits, '-', '_' or '.'"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    char msg[msg_buffer_size] = "";
    EXPECT_EQ(load_key_file(path.c_str(), msg), nullptr);
    EXPECT_EQ(std::string(msg), expected);
  }
}

// Runs in a child because it sets the global config.keys and current_keys; each exit code from 3
// to 6 names the step that failed.
TEST(KeyReloadTest, SwapsOrKeepsThePreviousSet) {
  scratch_dir dir;
  const std::string path = dir.write("keys", key_line("one", 1));
  static std::string keys_path;
  keys_path = path;
  child::result r = child::run_in_child([&] {
    config.keys = const_cast<char*>(keys_path.c_str());
    char msg[msg_buffer_size];
    // This first load logs nothing; only reload_keys writes the two lines checked below.
    current_keys = load_key_file(config.keys, msg);
    if (!current_keys) exit(3);
    dir.write("keys", key_line("one", 1) + key_line("two", 2));
    reload_keys();
    if (current_keys->entry_count != 2) exit(4);
    // Group-writable, so the next reload is refused and the two-key set from the first reload must
    // stay installed.
    chmod(keys_path.c_str(), 0620);
    reload_keys();
    if (current_keys->entry_count != 2) exit(5);
    if (strcmp(current_keys->entries[1].name, "two") != 0) exit(6);
  });
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "zavozer: keys: 2 loaded\nzavozer: keys: " + path +
                       " is writable by group or other; keeping the previous "
                       "keys\n");
}

}  // namespace
