#pragma once
// The outcome of comparing a received JSON value with an expected one: the differences found,
// how they read in the log and in the results handed back to the Pact host.
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin.pb.h"

namespace vexa::Tidewell::comparison {

// One difference between the expected and the received value.
struct Mismatch {
  std::string path;         // JSON path of the node where the difference was found
  nlohmann::json expected;  // the expected node
  nlohmann::json actual;    // the received node; null when the received object lacks the member
  std::vector<std::string> matcherErrors;  // one text per failed matching rule; empty for a
                                           // structural difference

  // The path, then the expected and the received node as indented JSON, then the matcher's
  // errors when there are any:
  //   <path>
  //   expected: <expected>
  //
  //   received: <actual>
  //
  //   matcher errors:
  //   <error 1>
  //   ...
  std::string Describe() const;
  // The same text written to `out`, each node serialised straight into it.
  void Describe(std::ostream& out) const;
};

// The outcome of one comparison. A success has no mismatches and no error.
struct ComparisonResult {
  // A result with no differences yet (the comparison appends them).
  ComparisonResult(std::string name, std::string expected, std::string actual);
  // The result of a comparison that could not run: the exception's message is the error.
  ComparisonResult(std::string name, std::string expected, std::string actual, const std::exception& failure);

  bool IsSuccess() const { return mismatches.empty() && !error.has_value(); }

  // "<name> <error>" when the comparison could not run, "<name> matched" on success,
  // otherwise "<name> mismatched"; the verbose form adds ":" and one line per mismatch,
  // "<name> " followed by the mismatch's description.
  std::string Describe(bool verbose) const;
  // The same text written to `out` (e.g. a log entry, which bounds its size), never built
  // whole first.
  void Describe(std::ostream& out, bool verbose) const;

  std::string name;                  // the caller's label for what was compared; starts every description
  std::string expected;              // the expected value as compact JSON
  std::string actual;                // the received value as compact JSON (the raw text when it was no JSON)
  std::vector<Mismatch> mismatches;  // in the order in which they were found
  std::optional<std::string> error;  // why the comparison could not run
};

// Fills `target`, a ContentMismatch the caller has created, from `mismatch`: its path, the
// expected and received nodes as compact JSON bytes, and its description, each cut to the size
// that a reply to the host keeps, the texts valid UTF-8 (comparison/HostReply.h).
void FillContentMismatch(io::pact::plugin::ContentMismatch& target, const Mismatch& mismatch);

}  // namespace vexa::Tidewell::comparison
