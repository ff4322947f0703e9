#pragma once
// JSON values shaped to blow up what is derived from them: small as compact text, huge once
// indented or described node by node.
#include <utility>

#include <nlohmann/json.hpp>

namespace vexa::Tidewell::test {

// `leaves` one-digit numbers in an array wrapped in `depth` more arrays. Its compact text takes
// about 2 bytes a leaf; indented, each leaf takes a line of about 2 * depth bytes.
inline nlohmann::json DeepAndWide(int depth, int leaves) {
  nlohmann::json value = nlohmann::json::array();
  for (int leaf = 0; leaf < leaves; ++leaf) {
    value.push_back(leaf % 10);
  }
  for (int level = 0; level < depth; ++level) {
    value = nlohmann::json::array({std::move(value)});
  }
  return value;
}

}  // namespace vexa::Tidewell::test
