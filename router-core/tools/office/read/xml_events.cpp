/*
 * Turns expat's callbacks into XmlEvent values and hands them to one visitor. XmlStream owns the
 * parser and takes the text in pieces, while walk_xml runs a whole text through such a stream in
 * one call. The callbacks and feed share a Handlers object: a callback that meets too deep an
 * element records it there and stops the parser, and feed reads that mark to tell this stop from a
 * real XML error. The views in an event point into expat's memory and hold only during the visit,
 * so a visitor must copy what it keeps.
 */
#include "tools/office/read/xml_events.hpp"

#include <expat.h>

#include <algorithm>
#include <memory>
#include <string>

namespace plexa::tools::office::read {

namespace {

using Visit = std::function<void(const XmlEvent&)>;

// What the expat callbacks see: the visitor and the count of open elements.
struct Handlers {
  Visit visit;
  // Needed so that a callback can stop the parse it is running in.
  XML_Parser parser = nullptr;
  int depth = 0;
  bool too_deep = false;
};

void on_start(void* data, const XML_Char* name, const XML_Char** atts) {
  auto& h = *static_cast<Handlers*>(data);
  if (++h.depth > kMaxXmlDepth) {
    // Stopped here, before expat holds any deeper element.
    h.too_deep = true;
    // XML_FALSE makes the stop final, and XML_Parse then returns an error status that feed has to
    // interpret. With a limit of 256, the 256th open element still passes and the 257th stops
    // here.
    XML_StopParser(h.parser, XML_FALSE);
    return;
  }
  XmlEvent ev;
  ev.kind = XmlEvent::Kind::Start;
  ev.name = local_name(name);
  ev.attributes = atts;
  h.visit(ev);
}

void on_end(void* data, const XML_Char* name) {
  auto& h = *static_cast<Handlers*>(data);
  --h.depth;
  XmlEvent ev;
  ev.kind = XmlEvent::Kind::End;
  ev.name = local_name(name);
  h.visit(ev);
}

// expat may split one run of text over several calls, at a line break or a reference for example,
// so visitors append rather than assign.
void on_text(void* data, const XML_Char* s, int len) {
  XmlEvent ev;
  ev.kind = XmlEvent::Kind::Text;
  ev.text = std::string_view(s, static_cast<std::size_t>(len));
  static_cast<Handlers*>(data)->visit(ev);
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
  // Names and values alternate and a null name ends the list, hence the step of two.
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

struct XmlStream::State {
  Handlers handlers;
  // Declared after handlers so that it is destroyed first, since expat holds a pointer to them.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser;
  std::optional<base::Error> error;
};

XmlStream::XmlStream(std::function<void(const XmlEvent&)> visit) : state_(std::make_unique<State>()) {
  state_->handlers.visit = std::move(visit);
  // Naming the encoding here overrides whatever the XML declaration states.
  state_->parser.reset(XML_ParserCreate("UTF-8"));
  if (!state_->parser) {
    // A constructor has no status to return, so the failure is kept and every feed call gives it
    // back.
    state_->error = base::Error("out of memory for the XML reader");
    return;
  }
  state_->handlers.parser = state_->parser.get();
  XML_SetUserData(state_->parser.get(), &state_->handlers);
  XML_SetElementHandler(state_->parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(state_->parser.get(), on_text);
}

XmlStream::~XmlStream() = default;

base::Status XmlStream::feed(std::string_view piece, bool last) {
  if (state_->error) return *state_->error;
  if (state_->handlers.too_deep) return base::ok();
  XML_Parser parser = state_->parser.get();
  // expat takes an int length, so a large piece goes in slices.
  constexpr std::size_t kSlice = 1 << 30;
  // The body runs once even for an empty piece, because an empty last piece must still tell expat
  // that the text has ended.
  do {
    const std::size_t n = std::min(piece.size(), kSlice);
    // Only the slice that uses up the piece may be final: 1.5 GiB goes as 1 GiB not final, then
    // 0.5 GiB final.
    const bool final_slice = last && n == piece.size();
    if (XML_Parse(parser, piece.data(), static_cast<int>(n), final_slice) == XML_STATUS_ERROR) {
      // Tested before the error is built, since a stop for depth also arrives as XML_STATUS_ERROR.
      if (state_->handlers.too_deep) return base::ok();
      // expat counts columns from 0 but lines from 1, so only the column is raised by one.
      state_->error = base::Error(std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                                  std::to_string(XML_GetCurrentLineNumber(parser)) + " column " +
                                  std::to_string(XML_GetCurrentColumnNumber(parser) + 1));
      return *state_->error;
    }
    piece.remove_prefix(n);
  } while (!piece.empty());
  return base::ok();
}

bool XmlStream::too_deep() const { return state_->handlers.too_deep; }

base::Status walk_xml(std::string_view xml, const std::function<void(const XmlEvent&)>& visit) {
  XmlStream stream(visit);
  PLEXA_TRY(stream.feed(xml, true));
  // Here depth is an error, unlike in feed, as the caller gets no stream to ask.
  if (stream.too_deep()) return base::Error("the XML nests deeper than " + std::to_string(kMaxXmlDepth) + " levels");
  return base::ok();
}

}  // namespace plexa::tools::office::read
