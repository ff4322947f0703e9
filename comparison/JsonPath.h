#pragma once
// Path texts that name the nodes of a JSON document, in the form the Pact engine gives the paths
// of its matching rules, so that a rule applies to a node when the two texts are equal:
//   the root             $
//   an object member     $.name        when the key is a plain identifier
//                        $['a b']      otherwise, with a backslash before each apostrophe
//   an array element     $.list[0]
#include <cstddef>
#include <string>

namespace vexa::Tidewell::comparison {

// The path of the document's root.
inline constexpr char RootPath[] = "$";

// The segment that names the member `key` of an object: "." and the key when the key is an
// ASCII letter or underscore followed by ASCII letters, digits, underscores and hyphens;
// otherwise "['", the key with a backslash put before every apostrophe, and "']". No other
// character is escaped (a backslash in the key stays single).
std::string FormatKeySegment(const std::string& key);

// The path of the member `key` of the object at `parentPath`.
std::string MemberPath(const std::string& parentPath, const std::string& key);

// The path of element `index` of the array at `parentPath`.
std::string ElementPath(const std::string& parentPath, std::size_t index);

}  // namespace vexa::Tidewell::comparison
