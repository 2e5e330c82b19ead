// Replays the fuzz targets' seed and regression inputs through the same
// checks the targets make, in the normal build.
#include "../fuzz/forwarded_checks.hpp"
#include "../fuzz/fuzz_checks.hpp"
#include "../fuzz/hello_policy_checks.hpp"
#include "../fuzz/ws_reader_checks.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path corpus_root =
    fs::path(velmora_test::SOURCE_DIR) / "fuzz" / "corpus";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> inputs(const std::string& target) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(corpus_root / target)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

TEST(FuzzCorpus, EveryFolderBelongsToATarget) {
  ASSERT_TRUE(fs::is_directory(corpus_root)) << corpus_root;
  for (const auto& entry : fs::directory_iterator(corpus_root)) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "decode_frame_fuzz" ||
                name == "parse_server_hello_fuzz" ||
                name == "parse_client_hello_fuzz" || name == "ws_reader_fuzz" ||
                name == "hello_policy_fuzz" || name == "forwarded_fuzz")
        << "no check replays " << entry.path();
  }
}

TEST(FuzzCorpus, ForwardedInputsPassTheChecks) {
  const auto files = inputs("forwarded_fuzz");
  EXPECT_GE(files.size(), 3u);
  for (const auto& path : files) {
    EXPECT_EQ(velmora_fuzz::check_forwarded(read_file(path)), "") << path;
  }
}

TEST(FuzzCorpus, DecodeFrameInputsPassTheChecks) {
  const auto files = inputs("decode_frame_fuzz");
  EXPECT_GE(files.size(), 10u);
  for (const auto& path : files) {
    const std::string data = read_file(path);
    const std::vector<std::uint8_t> bytes(data.begin(), data.end());
    EXPECT_EQ(velmora_fuzz::check_decode_frame(bytes), "") << path;
  }
}

TEST(FuzzCorpus, ParseServerHelloInputsPassTheChecks) {
  const auto files = inputs("parse_server_hello_fuzz");
  EXPECT_GE(files.size(), 10u);
  for (const auto& path : files) {
    EXPECT_EQ(velmora_fuzz::check_parse_server_hello(read_file(path)), "")
        << path;
  }
}

TEST(FuzzCorpus, ParseClientHelloInputsPassTheChecks) {
  const auto files = inputs("parse_client_hello_fuzz");
  EXPECT_GE(files.size(), 10u);
  for (const auto& path : files) {
    EXPECT_EQ(velmora_fuzz::check_parse_client_hello(read_file(path)), "")
        << path;
  }
}

TEST(FuzzCorpus, WsReaderInputsPassTheChecks) {
  const auto files = inputs("ws_reader_fuzz");
  EXPECT_GE(files.size(), 10u);
  for (const auto& path : files) {
    const std::string data = read_file(path);
    const std::vector<std::uint8_t> bytes(data.begin(), data.end());
    EXPECT_EQ(velmora_fuzz::check_ws_reader(bytes), "") << path;
  }
}

TEST(FuzzCorpus, HelloPolicyInputsPassTheChecks) {
  const auto files = inputs("hello_policy_fuzz");
  EXPECT_GE(files.size(), 10u);
  for (const auto& path : files) {
    EXPECT_EQ(velmora_fuzz::check_hello_policy(read_file(path)), "") << path;
  }
}

}  // namespace
