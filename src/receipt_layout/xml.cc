#include "receipt_layout/xml.h"

// Debian's expat is built with DTD support; the header declares the
// entity-expansion guard's settings only when told so.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/error.h"
#include "receipt_layout/bounds.h"

namespace tillport::receipt_layout::xml {

namespace {

// Entity expansion may not grow the document past this many bytes unless
// the expansion stays within kMaxAmplification times the input; expat's
// defaults (8 MiB, x100) would let a small document build a tree of
// hundreds of megabytes.
constexpr unsigned long long kAmplificationThreshold = 1024 * 1024;
constexpr float kMaxAmplification = 10.0f;

// Expat takes its input length as an int.
constexpr std::size_t kChunk = 1 << 20;

struct ParserDeleter {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};
using ParserPtr = std::unique_ptr<XML_ParserStruct, ParserDeleter>;

class TreeBuilder {
 public:
  explicit TreeBuilder(XML_Parser parser) : parser_(parser) {}

  static void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    static_cast<TreeBuilder*>(data)->start(name, attributes);
  }
  static void on_end(void* data, const XML_Char*) { static_cast<TreeBuilder*>(data)->end(); }
  static void on_text(void* data, const XML_Char* text, int length) {
    static_cast<TreeBuilder*>(data)->characters(std::string_view(text, length));
  }
  static void on_doctype(void* data, const XML_Char*, const XML_Char* system_id, const XML_Char*,
                         int) {
    if (system_id != nullptr) static_cast<TreeBuilder*>(data)->fail("external DTD refused");
  }
  static void on_entity(void* data, const XML_Char* name, int, const XML_Char*, int,
                        const XML_Char*, const XML_Char* system_id, const XML_Char*,
                        const XML_Char*) {
    if (system_id != nullptr) {
      static_cast<TreeBuilder*>(data)->fail("external entity refused: " + std::string(name));
    }
  }
  static void on_skipped(void* data, const XML_Char* name, int) {
    static_cast<TreeBuilder*>(data)->fail("undefined entity: " + std::string(name));
  }

  // Why the builder stopped the parser; empty when it did not.
  const std::string& failure() const { return failure_; }

  Element take_root() { return std::move(root_); }

 private:
  void start(const XML_Char* name, const XML_Char** attributes) {
    if (path_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      fail("elements nested deeper than " + std::to_string(kMaxDepth) + " levels");
      return;
    }
    if (++elements_ > kMaxElements) {
      fail("more than " + std::to_string(kMaxElements) + " elements");
      return;
    }
    Element* element;
    if (path_.empty()) {
      element = &root_;
    } else {
      // Appending to the innermost open element never moves an element on
      // the path: those live in their own parents' child lists.
      element = &path_.back()->children.emplace_back();
    }
    element->tag = name;
    for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
      element->attributes.emplace_back(a[0], a[1]);
    }
    path_.push_back(element);
  }

  void end() { path_.pop_back(); }

  void characters(std::string_view text) {
    // Outside the root only whitespace can occur; it belongs to no element.
    if (path_.empty()) return;
    Element* open = path_.back();
    (open->children.empty() ? open->text : open->children.back().tail).append(text);
  }

  void fail(std::string reason) {
    if (failure_.empty()) failure_ = std::move(reason);
    XML_StopParser(parser_, XML_FALSE);
  }

  XML_Parser parser_;
  Element root_;
  std::vector<Element*> path_;
  std::size_t elements_ = 0;
  std::string failure_;
};

[[noreturn]] void parse_failed(XML_Parser parser, const std::string& reason) {
  throw Error("invalid receipt markup: " + reason + " at line " +
              std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
              std::to_string(XML_GetCurrentColumnNumber(parser)));
}

}  // namespace

const std::string* Element::attribute(std::string_view name) const {
  const auto it = std::find_if(attributes.begin(), attributes.end(),
                               [&](const auto& attribute) { return attribute.first == name; });
  return it == attributes.end() ? nullptr : &it->second;
}

Element parse(std::string_view text) {
  // The receipt arrives as UTF-8 text; a declared encoding cannot change that.
  ParserPtr owner(XML_ParserCreate("UTF-8"));
  if (!owner) throw Error("cannot create an XML parser");
  XML_Parser parser = owner.get();
  TreeBuilder builder(parser);
  XML_SetUserData(parser, &builder);
  XML_SetElementHandler(parser, &TreeBuilder::on_start, &TreeBuilder::on_end);
  XML_SetCharacterDataHandler(parser, &TreeBuilder::on_text);
  XML_SetStartDoctypeDeclHandler(parser, &TreeBuilder::on_doctype);
  XML_SetEntityDeclHandler(parser, &TreeBuilder::on_entity);
  XML_SetSkippedEntityHandler(parser, &TreeBuilder::on_skipped);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, kAmplificationThreshold);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, kMaxAmplification);

  do {
    const std::size_t size = std::min(text.size(), kChunk);
    const bool last = size == text.size();
    if (XML_Parse(parser, text.data(), static_cast<int>(size), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      parse_failed(parser, builder.failure().empty()
                               ? std::string(XML_ErrorString(XML_GetErrorCode(parser)))
                               : builder.failure());
    }
    text.remove_prefix(size);
  } while (!text.empty());
  return builder.take_root();
}

}  // namespace tillport::receipt_layout::xml
