#include "receipt_layout/xml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "receipt_layout/bounds.h"

namespace tillport::receipt_layout::xml {
namespace {

using ::testing::HasSubstr;

TEST(XmlParse, TextAndTailModel) {
  const Element root = parse("<r a='1' b=\"2\">head<x>in<y/>after-y</x> tail-x <z/>\n</r>");
  EXPECT_EQ(root.tag, "r");
  ASSERT_EQ(root.attributes.size(), 2u);
  EXPECT_EQ(root.attributes[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(root.attributes[1], (std::pair<std::string, std::string>{"b", "2"}));
  EXPECT_EQ(root.text, "head");
  ASSERT_EQ(root.children.size(), 2u);
  const Element& x = root.children[0];
  EXPECT_EQ(x.text, "in");
  EXPECT_EQ(x.tail, " tail-x ");
  ASSERT_EQ(x.children.size(), 1u);
  EXPECT_EQ(x.children[0].tag, "y");
  EXPECT_EQ(x.children[0].text, "");
  EXPECT_EQ(x.children[0].tail, "after-y");
  EXPECT_EQ(root.children[1].tail, "\n");
  EXPECT_EQ(root.tail, "");
  ASSERT_NE(root.attribute("b"), nullptr);
  EXPECT_EQ(*root.attribute("b"), "2");
  EXPECT_EQ(root.attribute("c"), nullptr);
}

TEST(XmlParse, CommentsAndInstructionsVanishCdataAndEntitiesMerge) {
  const Element root = parse(
      "<?xml version='1.0'?><!-- before --><r>a<!-- c -->b<?pi "
      "x?>c<![CDATA[<d>]]>&amp;&#233;&#x20AC;"
      "<e/>f<!-- c -->g</r><!-- after -->");
  EXPECT_EQ(root.text, "abc<d>&é€");
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0].tail, "fg");
}

TEST(XmlParse, WhitespaceIsKept) {
  const Element root = parse("<pre>  a\r\n\tb  </pre>");
  EXPECT_EQ(root.text, "  a\n\tb  ");  // XML itself turns CR LF into LF
}

TEST(XmlParse, InternalEntitiesExpand) {
  const Element root = parse("<!DOCTYPE r [<!ENTITY shop 'Caf&#233;'>]><r>&shop; du Port</r>");
  EXPECT_EQ(root.text, "Café du Port");
}

TEST(XmlParse, TextIsUtf8WhateverTheDeclarationSays) {
  const Element root = parse("<?xml version='1.0' encoding='ISO-8859-1'?><r>Caf\xc3\xa9</r>");
  EXPECT_EQ(root.text, "Caf\xc3\xa9");
}

TEST(XmlParse, RejectsDocumentsThatAreNotWellFormed) {
  for (const std::string text : {
           "",
           "   ",
           "<r>",
           "<r></s>",
           "<a/><b/>",
           "<r/>trailing",
           "text<r/>",
           "<r>&undefined;</r>",
           "<r a='1' a='2'/>",
           "<r a=1/>",
           "<r>\xff</r>",
           "<r>\xc3</r>",
           "<r>\x01</r>",
           "<R></r>",
           "<r><![CDATA[x</r>",
       }) {
    EXPECT_THROW(parse(text), Error) << text;
  }
}

TEST(XmlParse, ErrorsNameTheirPlace) {
  try {
    parse("<r>\n  <p>\n</r>");
    FAIL() << "parsed";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("mismatched tag"));
    EXPECT_THAT(e.what(), HasSubstr("line 3"));
  }
}

TEST(XmlParse, RefusesExternalEntitiesAndDtds) {
  for (const std::string text : {
           "<!DOCTYPE r SYSTEM 'file:///etc/passwd'><r/>",
           "<!DOCTYPE r PUBLIC '-//x//y' 'http://example.com/r.dtd'><r/>",
           "<!DOCTYPE r [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><r>&x;</r>",
           "<!DOCTYPE r [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><r/>",
           "<!DOCTYPE r [<!ENTITY % p SYSTEM 'file:///etc/passwd'> %p;]><r>&y;</r>",
           "<!DOCTYPE r [<!ENTITY i SYSTEM 'logo.png' NDATA png>]><r/>",
       }) {
    EXPECT_THROW(parse(text), Error) << text;
  }
}

TEST(XmlParse, RefusesEntityExpansionBombs) {
  std::string bomb = "<!DOCTYPE r [<!ENTITY a0 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'>";
  for (int i = 1; i <= 10; ++i) {
    const std::string prev = "&a" + std::to_string(i - 1) + ";";
    std::string value;
    for (int j = 0; j < 10; ++j) value += prev;
    bomb += "<!ENTITY a" + std::to_string(i) + " '" + value + "'>";
  }
  bomb += "]><r>&a10;</r>";
  try {
    parse(bomb);
    FAIL() << "expanded";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("amplification"));
  }
}

// A document that expands 3,000 references to a 1,000-character entity
// (3 MB of text, past the size at which the guard starts to watch) after
// `padding` bytes of a comment: the guard compares the expanded text with
// the bytes of the document read so far.
std::string expanding(std::size_t padding) {
  std::string text = "<!DOCTYPE r [<!ENTITY k '" + std::string(1000, 'k') + "'>]><r><!--" +
                     std::string(padding, ' ') + "-->";
  for (int i = 0; i < 3000; ++i) text += "&k;";
  return text + "</r>";
}

// Expansion may make a document ten times its size, no more: about 15
// times is refused, about 6 times is not. A guard watching from later, or
// allowing more, lets the first through.
TEST(XmlParse, EntityExpansionIsBoundAtTenTimesTheDocument) {
  try {
    parse(expanding(200'000));
    FAIL() << "expanded about 15 times";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("amplification"));
  }
  EXPECT_EQ(parse(expanding(600'000)).text.size(), 3'000'000u);
}

std::string nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<d>";
  for (int i = 0; i < depth; ++i) text += "</d>";
  return text;
}

TEST(XmlParse, BoundsTheNestingDepth) {
  const Element root = parse(nested(kMaxDepth));
  const Element* e = &root;
  int depth = 1;
  for (; !e->children.empty(); e = &e->children[0]) ++depth;
  EXPECT_EQ(depth, kMaxDepth);
  for (const int depth : {kMaxDepth + 1, 100'000}) {
    try {
      parse(nested(depth));
      FAIL() << depth;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("nested deeper than 256"));
    }
  }
}

TEST(XmlParse, BoundsTheElementCount) {
  std::string text = "<r>";
  for (std::size_t i = 1; i < kMaxElements; ++i) text += "<p/>";
  EXPECT_EQ(parse(text + "</r>").children.size(), kMaxElements - 1);
  EXPECT_THROW(parse(text + "<p/></r>"), Error);
}

TEST(XmlParse, LargeInputsSpanSeveralChunks) {
  const std::string body(3 * 1024 * 1024 + 7, 'x');
  EXPECT_EQ(parse("<r>" + body + "</r>").text, body);
}

}  // namespace
}  // namespace tillport::receipt_layout::xml
