#include "comparison/ComparisonResult.h"

#include <iomanip>
#include <ostream>
#include <sstream>
#include <utility>

#include "comparison/HostReply.h"
#include "logging/BoundedText.h"

namespace vexa::Tidewell::comparison {

namespace {

constexpr int kIndent = 2;

}  // namespace

std::string Mismatch::Describe() const {
  std::ostringstream text;
  Describe(text);
  return text.str();
}

void Mismatch::Describe(std::ostream& out) const {
  // A width before a JSON value is its indentation (nlohmann/json's stream output).
  out << path << "\nexpected: " << std::setw(kIndent) << expected << "\n\nreceived: " << std::setw(kIndent)
      << actual;
  if (!matcherErrors.empty()) {
    out << "\n\nmatcher errors: ";
    for (const auto& error : matcherErrors) {
      out << "\n" << error;
    }
  }
}

ComparisonResult::ComparisonResult(std::string name, std::string expected, std::string actual)
    : name(std::move(name)), expected(std::move(expected)), actual(std::move(actual)) {}

ComparisonResult::ComparisonResult(std::string name, std::string expected, std::string actual,
                                   const std::exception& failure)
    : name(std::move(name)),
      expected(std::move(expected)),
      actual(std::move(actual)),
      error(failure.what()) {}

std::string ComparisonResult::Describe(bool verbose) const {
  std::ostringstream text;
  Describe(text, verbose);
  return text.str();
}

void ComparisonResult::Describe(std::ostream& out, bool verbose) const {
  if (error) {
    out << name << " " << *error;
  } else if (mismatches.empty()) {
    out << name << " matched";
  } else if (!verbose) {
    out << name << " mismatched";
  } else {
    out << name << " mismatched:";
    for (const auto& mismatch : mismatches) {
      out << "\n" << name << " ";
      mismatch.Describe(out);
    }
  }
}

void FillContentMismatch(io::pact::plugin::ContentMismatch& target, const Mismatch& mismatch) {
  // Each text is streamed into its bounded buffer, so a large value is never serialised whole.
  // The values go into bytes fields, which a host takes as they are; the description is a
  // string, made valid UTF-8 like every text of a reply.
  target.set_path(ReplyText(mismatch.path));
  logging::BoundedText value(kMaxReplyTextBytes);
  std::ostream valueOut(&value);
  valueOut << mismatch.expected;  // compact JSON
  target.mutable_expected()->set_value(value.Take());
  valueOut << mismatch.actual;
  target.mutable_actual()->set_value(value.Take());
  logging::BoundedText description(kMaxReplyTextBytes, logging::InvalidUtf8::kEscaped);
  std::ostream descriptionOut(&description);
  mismatch.Describe(descriptionOut);
  target.set_mismatch(description.Take());
}

}  // namespace vexa::Tidewell::comparison
