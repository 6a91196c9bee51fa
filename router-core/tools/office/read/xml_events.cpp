#include "tools/office/read/xml_events.hpp"

#include <expat.h>

#include <memory>
#include <string>

namespace plexa::tools::office::read {

namespace {

struct Walk {
  const std::function<void(const XmlEvent&)>* visit;
};

void on_start(void* data, const XML_Char* name, const XML_Char** atts) {
  XmlEvent ev;
  ev.kind = XmlEvent::Kind::Start;
  ev.name = local_name(name);
  ev.attributes = atts;
  (*static_cast<Walk*>(data)->visit)(ev);
}

void on_end(void* data, const XML_Char* name) {
  XmlEvent ev;
  ev.kind = XmlEvent::Kind::End;
  ev.name = local_name(name);
  (*static_cast<Walk*>(data)->visit)(ev);
}

void on_text(void* data, const XML_Char* s, int len) {
  XmlEvent ev;
  ev.kind = XmlEvent::Kind::Text;
  ev.text = std::string_view(s, static_cast<std::size_t>(len));
  (*static_cast<Walk*>(data)->visit)(ev);
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

std::string_view local_name(std::string_view qualified) {
  const std::size_t colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::optional<std::string_view> XmlEvent::attribute(std::string_view qualified) const {
  if (attributes == nullptr) return std::nullopt;
  for (const char** a = attributes; a[0] != nullptr; a += 2)
    if (qualified == a[0]) return std::string_view(a[1]);
  return std::nullopt;
}

std::optional<std::string_view> val_attribute(const XmlEvent& start) {
  if (start.attributes == nullptr) return std::nullopt;
  for (const char** a = start.attributes; a[0] != nullptr; a += 2)
    if (local_name(a[0]) == "val") return std::string_view(a[1]);
  return std::nullopt;
}

base::Status walk_xml(std::string_view xml, const std::function<void(const XmlEvent&)>& visit) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return base::Error("out of memory for the XML reader");
  Walk walk{&visit};
  XML_SetUserData(parser.get(), &walk);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  // Parts are read whole; expat takes an int length, so feed in slices.
  constexpr std::size_t kSlice = 1 << 30;
  do {
    const std::size_t n = std::min(xml.size(), kSlice);
    const bool last = n == xml.size();
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(n), last) == XML_STATUS_ERROR) {
      return base::Error(std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
                         std::to_string(XML_GetCurrentLineNumber(parser.get())) + " column " +
                         std::to_string(XML_GetCurrentColumnNumber(parser.get()) + 1));
    }
    xml.remove_prefix(n);
  } while (!xml.empty());
  return base::ok();
}

}  // namespace plexa::tools::office::read
