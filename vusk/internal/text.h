// Small text utilities shared by the framework's modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vusk::internal {

// A name in the framework's normal form: white space trimmed at both ends,
// then lower case. Parameter, argument, context and tag names are compared
// in this form.
std::string Key(std::string_view name);

// The paragraphs of a help text. Carriage returns are dropped; blank lines
// separate paragraphs (several in a row give no empty ones); trailing white
// space is cut from every line; the leading white space of a paragraph's
// first line is removed from each of its lines that begins with it, so a
// help text indented as a whole loses that indentation.
std::vector<std::string> Segment(std::string_view help);

}  // namespace vusk::internal
