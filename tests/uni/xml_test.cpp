/*
 * Pins the exact text that XmlWriter and appendXmlEscaped produce. The writer tests chain open,
 * attribute, text and close and compare str() with the whole document; the escape test runs a
 * table of byte strings through the function.
 */
#include "uni/xml.h"

#include <gtest/gtest.h>

namespace callvane {
namespace {

TEST(XmlWriter, NestsElementsAndClosesEmptyOnesWithEndTags) {
  XmlWriter w;
  w.open("a").attribute("x", "1").open("b").close().open("c").text("t").close().close();
  EXPECT_EQ(w.str(), R"(<a x="1"><b></b><c>t</c></a>)");
}

TEST(XmlWriter, AttributeAfterContentIsIgnoredAndExtraCloseIsHarmless) {
  XmlWriter w;
  w.open("a").text("t").attribute("late", "1").close().close();
  EXPECT_EQ(w.str(), "<a>t</a>");
}

TEST(XmlEscape, MarkupControlAndInvalidBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case passes its length, 5, because a string built from the bare literal would end at
  // the NUL. Malformed input is replaced byte by byte, so E2 82 gives two U+FFFD, while the
  // well-formed U+FFFF gives one.
  const Case cases[] = {
      {"plain", "plain"},
      {R"(<a href="x">&'</a>)", "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"\x1b", "\xEF\xBF\xBD"},
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},  // Cyrillic passes unchanged
      {"\xEF\xBF\xBF", "\xEF\xBF\xBD"},                          // U+FFFF is no XML character
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // truncated sequence
  };
  for (const auto& c : cases) {
    std::string out;
    appendXmlEscaped(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
}  // namespace callvane
