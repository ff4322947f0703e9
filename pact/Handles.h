#pragma once

// Opaque handles to engine objects. Callers hold them as std::unique_ptr and never see the engine
// object itself; PactFFIImpl creates the concrete classes and releases the engine object when the
// handle is destroyed.

#include <string>

namespace vexa::pact {

// A pact model: a parsed pact document, or the model of a pact under construction.
class AbstractPact {
 public:
  virtual ~AbstractPact() = default;
};

// The consumer of a pact model.
class AbstractConsumer {
 public:
  virtual ~AbstractConsumer() = default;
};

// The provider of a pact model.
class AbstractProvider {
 public:
  virtual ~AbstractProvider() = default;
};

// An iterator over the interactions of a pact model. It holds copies of its own of the model's
// interactions, made when it is created: the interactions it yields belong to it and stay valid
// exactly as long as it lives, whether or not the model still lives.
class AbstractInteractionIterator {
 public:
  virtual ~AbstractInteractionIterator() = default;
};

// An interaction viewed as an asynchronous message.
class AbstractMessage {
 public:
  virtual ~AbstractMessage() = default;
};

// An interaction viewed as a synchronous message (one request, any number of responses).
// The view is a copy of its own and stays valid after the interaction's iterator moves on.
class AbstractSynchronousMessage {
 public:
  virtual ~AbstractSynchronousMessage() = default;
};

// The contents of one response of a synchronous message. The contents live inside their
// synchronous message; the handle keeps that message alive for as long as it lives.
class AbstractMessageContents {
 public:
  virtual ~AbstractMessageContents() = default;
};

// An iterator over the matching rules of one category of message contents; it holds its own
// copy of the rules, so it may outlive the contents.
class AbstractMatchingRuleCategoryIterator {
 public:
  virtual ~AbstractMatchingRuleCategoryIterator() = default;
};

// One matching-rule entry. The handle owns the engine's entry, and with it the path text and
// the rule: both stay valid exactly as long as the handle lives.
class AbstractMatchingRuleKeyValuePair {
 public:
  virtual ~AbstractMatchingRuleKeyValuePair() = default;

  const char* path = nullptr;  // JSON path the rule applies to, e.g. "$.payload.total"
  const void* rule = nullptr;  // pass to RenderRule and MatchUnderRule
  // RenderRule(rule), for an owner that rendered it ahead of use; empty otherwise.
  std::string renderedRule;
};

// A pact under construction.
class AbstractPactHandle {
 public:
  virtual ~AbstractPactHandle() = default;
};

// A mock server run by the engine; destroying the handle shuts the server down.
class AbstractMockServer {
 public:
  virtual ~AbstractMockServer() = default;
};

}  // namespace vexa::pact
