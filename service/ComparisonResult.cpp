/*
 * Turns comparison outcomes into text. Mismatch::Describe renders one mismatch: its path, then the
 * expected and received values indented by two spaces, then any matcher errors. ComparisonResult
 * keeps a name, the expected and actual texts and, from the exception-taking constructor, the
 * exception's message. FillContentMismatch copies one Mismatch into the plugin's ContentMismatch
 * message.
 */
#include "service/ComparisonResult.h"

#include <utility>

namespace {

constexpr int kIndent = 2;

}  // namespace

std::string Mismatch::Describe() const {
  std::string text = path + "\nexpected: " + expected.dump(kIndent) +
                     "\n\nreceived: " + actual.dump(kIndent);
  if (!matcherErrors.empty()) {
    text += "\n\nmatcher errors: ";
    for (const auto& error : matcherErrors) {
      text += "\n" + error;
    }
  }
  return text;
}

ComparisonResult::ComparisonResult(std::string name, std::string expected, std::string actual)
    : name(std::move(name)), expected(std::move(expected)), actual(std::move(actual)) {}

ComparisonResult::ComparisonResult(std::string name, std::string expected, std::string actual,
                                   const std::exception& failure)
    : name(std::move(name)),
      expected(std::move(expected)),
      actual(std::move(actual)),
      error(failure.what()) {}

// An error takes precedence over any mismatches, so name "payload" with error "bad" yields
// "payload bad". Otherwise no mismatches reads "matched", and only verbose lists each mismatch,
// each line prefixed with the name.
std::string ComparisonResult::Describe(bool verbose) const {
  if (error) {
    return name + " " + *error;
  }
  if (mismatches.empty()) {
    return name + " matched";
  }
  if (!verbose) {
    return name + " mismatched";
  }
  std::string text = name + " mismatched:";
  for (const auto& mismatch : mismatches) {
    text += "\n" + name + " " + mismatch.Describe();
  }
  return text;
}

void FillContentMismatch(io::pact::plugin::ContentMismatch& target, const Mismatch& mismatch) {
  target.set_path(mismatch.path);
  // Compact dumps, with no indent, unlike the two-space layout that the mismatch text below uses.
  target.mutable_expected()->set_value(mismatch.expected.dump());
  target.mutable_actual()->set_value(mismatch.actual.dump());
  target.set_mismatch(mismatch.Describe());
}
