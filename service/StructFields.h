#pragma once
// Lookup of a member of a google.protobuf.Struct, the form in which a Pact host passes test
// contexts and verification configurations.
#include <optional>
#include <string>

#include <google/protobuf/struct.pb.h>

// A copy of the field's value, or nothing when the struct has no field of that name.
std::optional<google::protobuf::Value> GetStructField(const google::protobuf::Struct& fields,
                                                      const std::string& name);
