#pragma once
// The XML parts of an office package read as a stream of start, end and text
// events, element names reduced to their local part ("w:p" is "p").

#include "base/error.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace plexa::tools::office::read {

struct XmlEvent {
  enum class Kind { Start, End, Text };
  Kind kind = Kind::Text;
  std::string_view name;  // local name, for Start and End
  std::string_view text;  // for Text: character data with references resolved
  const char** attributes = nullptr;  // for Start: name, value, ..., null

  // The value of the attribute with exactly this (qualified) name.
  std::optional<std::string_view> attribute(std::string_view qualified) const;
};

// Most elements open at once. Word, Excel and PowerPoint nest a few dozen
// levels; expat keeps every open element (about 140 bytes each), so a part
// nested millions deep would cost hundreds of MB.
inline constexpr int kMaxXmlDepth = 256;
// What a reader says when a part nests deeper: what came before is shown.
inline constexpr std::string_view kTooDeepNote =
    "… [the rest of the document is not read: it nests deeper than 256 levels]";

// The first attribute whose local name is "val" ("w:val" qualifies).
std::optional<std::string_view> val_attribute(const XmlEvent& start);

// An empty element gives a start and an end event. Comments, declarations and
// processing instructions are passed over. The first XML error ends the walk
// with that error, and so does an element more than kMaxXmlDepth deep.
base::Status walk_xml(std::string_view xml, const std::function<void(const XmlEvent&)>& visit);

// The same walk over a part that arrives in pieces as it is inflated, so a
// large part is never held whole. After the first error further pieces are
// ignored and the error is given again.
class XmlStream {
 public:
  explicit XmlStream(std::function<void(const XmlEvent&)> visit);
  ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // last: the piece ends the part (an unclosed element is then an error).
  // An element more than kMaxXmlDepth deep stops the walk before its start
  // event without an error; too_deep() then says so and later pieces are
  // ignored.
  base::Status feed(std::string_view piece, bool last);
  bool too_deep() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The part after the last ":" of a qualified name.
std::string_view local_name(std::string_view qualified);

}  // namespace plexa::tools::office::read
