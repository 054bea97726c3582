// Writes the words the engine and the window must share (status keys, a destination's state
// labels, the stall rule, the error words) as JSON, or checks a copy of it byte for byte.
// The page's unit tests read the checked-in copy, so a word changed on one side only fails
// one of the two checks.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "common/code.hpp"
#include "status/keys.hpp"
#include "status/labels.hpp"
#include "status/status.hpp"

namespace {

using velvane::Code;
namespace keys = velvane::keys;
namespace labels = velvane::labels;

template <class List>
nlohmann::ordered_json names(const List& list) {
  auto out = nlohmann::ordered_json::array();
  for (std::string_view key : list) out.push_back(std::string(key));
  return out;
}

nlohmann::ordered_json error_words() {
  // The enumerators run from 0 without gaps; `word` answers "INPUT" past the last one, so the
  // round trip through `code_of` ends the walk.
  auto out = nlohmann::ordered_json::array();
  for (unsigned i = 0; i < 256; ++i) {
    auto code = static_cast<Code>(i);
    auto w = velvane::word(code);
    if (velvane::code_of(w) != code) break;
    out.push_back(std::string(w));
  }
  return out;
}

std::string vocabulary() {
  nlohmann::ordered_json v;
  v["keys"] = names(keys::all);
  v["portFields"] = names(keys::port::all);
  v["holdFields"] = names(keys::hold_fields);
  v["issuePrefix"] = keys::issue(0).substr(0, keys::issue(0).size() - 1);
  v["labels"] = {
      // The states as the snapshot projects them.
      {"paused", labels::of(velvane::PortState::paused)},
      {"connecting", labels::of(velvane::PortState::connecting)},
      {"live", labels::of(velvane::PortState::live)},
      {"reconnecting", labels::of(velvane::PortState::reconnecting)},
      {"rejected", labels::rejected},
      {"noVideo", labels::no_video},
      {"checkPipeline", labels::check_pipeline},
      {"checkServer", labels::check_server},
  };
  v["stallMs"] = velvane::kStallMs;
  v["words"] = error_words();
  return v.dump(2) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view usage = "usage: vocabulary (write|check) FILE\n";
  if (argc != 3) {
    std::cerr << usage;
    return 2;
  }
  std::string_view mode = argv[1];
  const char* path = argv[2];
  auto want = vocabulary();
  if (mode == "write") {
    std::ofstream out(path, std::ios::binary);
    out << want;
    return out ? 0 : 1;
  }
  if (mode != "check") {
    std::cerr << usage;
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    return 1;
  }
  std::ostringstream have;
  have << in.rdbuf();
  if (have.str() == want) return 0;
  std::cerr << path << " differs from what the engine's tables give; write it again with\n"
            << "  vocabulary write " << path << "\nExpected:\n"
            << want;
  return 1;
}
