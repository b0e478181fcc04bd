// A small streaming XML writer for the history replies: elements, attributes
// in the order written, text content. An element without content is closed
// with an explicit end tag ("<a></a>"), never as "<a/>", which is the form
// the history readers expect. No declaration is written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace callvane {

class XmlWriter {
 public:
  // Starts an element; attributes may follow until content or the end.
  XmlWriter& open(std::string_view name);
  // Adds an attribute to the element just opened. Ignored once the element
  // has content, which would make the document invalid.
  XmlWriter& attribute(std::string_view name, std::string_view value);
  XmlWriter& text(std::string_view value);
  // Ends the innermost open element.
  XmlWriter& close();

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void finishStartTag();

  std::string out_;
  std::vector<std::string> open_;
  bool inStartTag_ = false;
};

// Appends `value` with the XML escapes: the five markup characters, tab, line
// feed and carriage return as character references; characters XML cannot
// carry (other control characters, invalid UTF-8) become U+FFFD.
void appendXmlEscaped(std::string& out, std::string_view value);

}  // namespace callvane
