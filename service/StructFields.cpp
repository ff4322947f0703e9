/*
 * Looks up a Struct member by name, returning a copy of its Value or nullopt.
 */
#include "service/StructFields.h"

std::optional<google::protobuf::Value> GetStructField(const google::protobuf::Struct& fields,
                                                      const std::string& name) {
  auto found = fields.fields().find(name);
  if (found == fields.fields().end()) {
    return std::nullopt;
  }
  return found->second;
}
