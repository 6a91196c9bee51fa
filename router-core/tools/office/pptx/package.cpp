/*
 * Builds the parts of a PowerPoint package as a list of named entries. package_entries first
 * collects the content-type overrides, then emits the parts with their relationships, calling the
 * private builders for the master, the blank layout, the presentation and the notes. Parts refer
 * to one another by relationship ids, and the fixed ids are written out by hand twice: in the XML
 * that uses them and in the list that defines them. The notes master, its theme and the notes
 * pages appear only when some slide has notes.
 */
#include "tools/office/pptx/package.hpp"

#include <string>
#include <utility>

namespace plexa::tools::office::pptx {

namespace {

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kDrawingNs = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view kDocRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPackageRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";
// ns_part puts these three prefixes on each root element it opens, so shape fragments built
// elsewhere can use them without declaring them.
constexpr std::string_view kNs =
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
// The root of the shape tree takes id 1, so the shapes placed after it must start at 2, as the
// placeholders below do.
constexpr std::string_view kGroup =
    "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm>"
    "<a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" y=\"0\"/><a:chExt cx=\"0\" cy=\"0\"/>"
    "</a:xfrm></p:grpSpPr>";
// Links the abstract text and background colours to theme slots: bg1 is lt1 and tx1 is dk1. The
// tx1 in the text styles below therefore ends up as the dk1 that theme_xml writes.
constexpr std::string_view kColorMap =
    "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\" "
    "accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" "
    "folHlink=\"folHlink\"/>";
constexpr std::string_view kSolidBackgroundOpen = "<p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"";
constexpr std::string_view kSolidBackgroundClose = "\"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>";

std::string decl(std::string_view body) { return std::string(kDecl) + std::string(body); }

// Leaves the root's opening tag unfinished: rest must close it, after further attributes if there
// are any. slide_master closes it at once, slide_layout first adds preserve, and the presProps
// part ends the whole element there.
std::string ns_part(std::string_view open_tag_name, std::string_view rest) {
  std::string out(kDecl);
  out += "<";
  out += open_tag_name;
  out += " ";
  out += kNs;
  out += rest;
  return out;
}

// The elements are joined as they come, so each must be finished output of relationship(). An
// empty span gives a list with no entries.
std::string relationships_part(std::span<const std::string> elements) {
  std::string out(kDecl);
  out += "<Relationships xmlns=\"";
  out += kPackageRelNs;
  out += "\">";
  for (const std::string& e : elements) out += e;
  out += "</Relationships>";
  return out;
}

// Pictures get their type from the png and jpeg defaults, so media names must end in one of these.
// The xml default says only application/xml, which is why the document parts need overrides.
std::string content_types(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::string out(kDecl);
  out += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Default Extension=\"png\" ContentType=\"image/png\"/>"
         "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>";
  content_type_overrides(overrides, out);
  out += "</Types>";
  return out;
}

// The negative indent pulls the bullet 228600 to the left of the text: level 1 has its bullet at 0
// and its text at 228600, level 2 at 457200 and 685800. size is in hundredths of a point.
std::string body_level(int n, std::string_view margin, std::string_view size) {
  const std::string tag = "a:lvl" + std::to_string(n) + "pPr";
  return "<" + tag + " marL=\"" + std::string(margin) +
         "\" indent=\"-228600\" algn=\"l\" defTabSz=\"914400\" rtl=\"0\" eaLnBrk=\"1\" latinLnBrk=\"0\" "
         "hangingPunct=\"1\"><a:lnSpc><a:spcPct val=\"90000\"/></a:lnSpc><a:spcBef><a:spcPts val=\"1000\"/>"
         "</a:spcBef><a:buFont typeface=\"Arial\"/><a:buChar char=\"\u2022\"/><a:defRPr sz=\"" +
         std::string(size) +
         "\" kern=\"1200\"><a:solidFill><a:schemeClr val=\"tx1\"/></a:solidFill><a:latin typeface=\"+mn-lt\"/>"
         "<a:ea typeface=\"+mn-ea\"/><a:cs typeface=\"+mn-cs\"/></a:defRPr></" +
         tag + ">";
}

// The title placeholder has the same left edge and width as the content area of the layouts and
// ends at 411480 + 914400 = 1325880, above where that content starts. The background is a default
// that slide_xml overrides.
std::string slide_master(const DeckTheme& theme) {
  std::string out = ns_part("p:sldMaster", "><p:cSld>");
  out += kSolidBackgroundOpen;
  out += theme.background;
  out += kSolidBackgroundClose;
  out += "<p:spTree>";
  out += kGroup;
  out += "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Title Placeholder 1\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/>"
         "</p:cNvSpPr><p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"640080\" "
         "y=\"411480\"/><a:ext cx=\"10911840\" cy=\"914400\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/>"
         "</a:prstGeom></p:spPr><p:txBody><a:bodyPr vert=\"horz\" lIns=\"0\" tIns=\"0\" rIns=\"0\" bIns=\"0\" "
         "rtlCol=\"0\" anchor=\"b\"><a:normAutofit/></a:bodyPr><a:lstStyle/><a:p><a:r><a:rPr lang=\"en-GB\"/>"
         "<a:t>Title</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld>";
  out += kColorMap;
  // Master and layout ids share one range that starts at 2147483648. The presentation gives the
  // master that value, so the layout takes the next one. rId1 must stay the layout in the master's
  // relationships.
  out += "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/></p:sldLayoutIdLst><p:txStyles>"
         "<p:titleStyle><a:lvl1pPr algn=\"l\" defTabSz=\"914400\" rtl=\"0\" eaLnBrk=\"1\" latinLnBrk=\"0\" "
         "hangingPunct=\"1\"><a:lnSpc><a:spcPct val=\"90000\"/></a:lnSpc><a:spcBef><a:spcPct val=\"0\"/>"
         "</a:spcBef><a:buNone/><a:defRPr sz=\"3000\" b=\"1\" kern=\"1200\"><a:solidFill><a:schemeClr "
         "val=\"tx1\"/></a:solidFill><a:latin typeface=\"+mj-lt\"/><a:ea typeface=\"+mj-ea\"/><a:cs "
         "typeface=\"+mj-cs\"/></a:defRPr></a:lvl1pPr></p:titleStyle><p:bodyStyle>";
  out += body_level(1, "228600", "2200");
  out += body_level(2, "685800", "1800");
  out += body_level(3, "1143000", "1600");
  out += "</p:bodyStyle><p:otherStyle><a:defPPr><a:defRPr lang=\"en-GB\"/></a:defPPr></p:otherStyle>"
         "</p:txStyles></p:sldMaster>";
  return out;
}

// Holds nothing but the tree root, since the compositions give their shapes positions of their
// own.
std::string slide_layout() {
  return ns_part("p:sldLayout", " preserve=\"1\"><p:cSld name=\"Blank\"><p:spTree>") + std::string(kGroup) +
         "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>";
}

std::string notes_master() {
  // Index 1001 picks the first entry of the theme's background fill list, so the theme of the
  // notes master must have one; bg1 then makes the page white through lt1.
  std::string out = ns_part("p:notesMaster", "><p:cSld><p:bg><p:bgRef idx=\"1001\"><a:schemeClr val=\"bg1\"/>"
                                             "</p:bgRef></p:bg><p:spTree>");
  out += kGroup;
  out += "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Slide Image Placeholder 1\"/><p:cNvSpPr><a:spLocks "
         "noGrp=\"1\" noRot=\"1\" noChangeAspect=\"1\"/></p:cNvSpPr><p:nvPr><p:ph type=\"sldImg\" idx=\"2\"/>"
         "</p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"685800\" y=\"1143000\"/><a:ext cx=\"5486400\" "
         "cy=\"3086100\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/><a:ln "
         "w=\"12700\"><a:solidFill><a:prstClr val=\"black\"/></a:solidFill></a:ln></p:spPr></p:sp><p:sp>"
         "<p:nvSpPr><p:cNvPr id=\"3\" name=\"Notes Placeholder 2\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/>"
         "</p:cNvSpPr><p:nvPr><p:ph type=\"body\" sz=\"quarter\" idx=\"1\"/></p:nvPr></p:nvSpPr><p:spPr>"
         "<a:xfrm><a:off x=\"685800\" y=\"4400550\"/><a:ext cx=\"5486400\" cy=\"3600450\"/></a:xfrm>"
         "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr vert=\"horz\" "
         "lIns=\"91440\" tIns=\"45720\" rIns=\"91440\" bIns=\"45720\" rtlCol=\"0\"/><a:lstStyle/><a:p>"
         "<a:endParaRPr lang=\"en-GB\"/></a:p></p:txBody></p:sp></p:spTree></p:cSld>";
  out += kColorMap;
  out += "<p:notesStyle><a:lvl1pPr marL=\"0\" algn=\"l\" defTabSz=\"914400\" rtl=\"0\" eaLnBrk=\"1\" "
         "latinLnBrk=\"0\" hangingPunct=\"1\"><a:defRPr sz=\"1200\" kern=\"1200\"><a:solidFill><a:schemeClr "
         "val=\"tx1\"/></a:solidFill><a:latin typeface=\"+mn-lt\"/><a:ea typeface=\"+mn-ea\"/><a:cs "
         "typeface=\"+mn-cs\"/></a:defRPr></a:lvl1pPr></p:notesStyle></p:notesMaster>";
  return out;
}

// Both placeholders have empty shape properties, so they take position and size from the notes
// master. The body is matched by its type and idx 1, which must stay the same in both.
std::string notes_slide(std::string_view notes) {
  std::string out = ns_part("p:notes", "><p:cSld><p:spTree>");
  out += kGroup;
  out += "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Slide Image Placeholder 1\"/><p:cNvSpPr><a:spLocks "
         "noGrp=\"1\" noRot=\"1\" noChangeAspect=\"1\"/></p:cNvSpPr><p:nvPr><p:ph type=\"sldImg\"/></p:nvPr>"
         "</p:nvSpPr><p:spPr/></p:sp><p:sp><p:nvSpPr><p:cNvPr id=\"3\" name=\"Notes Placeholder 2\"/>"
         "<p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr><p:nvPr><p:ph type=\"body\" idx=\"1\"/></p:nvPr>"
         "</p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/>";
  out += plain_paragraphs(notes);
  out += "</p:txBody></p:sp></p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:notes>";
  return out;
}

// Slide ids must be 256 or more, and the slides' relationship ids start at 11 to stay clear of the
// fixed ones: slide 1 has 256 and rId11, slide 2 has 257 and rId12. presentation_relationships
// uses the same offset; change both together.
std::string presentation(std::size_t slides, bool notes) {
  std::string out = ns_part("p:presentation",
                            " saveSubsetFonts=\"1\"><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" "
                            "r:id=\"rId1\"/></p:sldMasterIdLst>");
  // The schema wants this list between the masters and the slides. rId6 exists only if
  // presentation_relationships gets the same notes flag.
  if (notes) out += "<p:notesMasterIdLst><p:notesMasterId r:id=\"rId6\"/></p:notesMasterIdLst>";
  out += "<p:sldIdLst>";
  for (std::size_t i = 1; i <= slides; ++i)
    out += "<p:sldId id=\"" + std::to_string(i + 255) + "\" r:id=\"rId" + std::to_string(i + 10) + "\"/>";
  // This is 13.333 x 7.5 inches; the positions in the layouts are worked out for this size.
  out += "</p:sldIdLst><p:sldSz cx=\"12192000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/>"
         "<p:defaultTextStyle><a:defPPr><a:defRPr lang=\"en-GB\"/></a:defPPr></p:defaultTextStyle>"
         "</p:presentation>";
  return out;
}

// The targets are relative to the ppt folder, where presentation.xml lies. presentation() names
// rId1, rId6 and the slide ids; rId2 to rId5 are found by their type alone.
std::string presentation_relationships(std::size_t slides, bool notes) {
  std::vector<std::string> rels = {
      relationship("rId1", "slideMaster", "slideMasters/slideMaster1.xml"),
      relationship("rId2", "theme", "theme/theme1.xml"),
      relationship("rId3", "presProps", "presProps.xml"),
      relationship("rId4", "viewProps", "viewProps.xml"),
      relationship("rId5", "tableStyles", "tableStyles.xml"),
  };
  if (notes) rels.push_back(relationship("rId6", "notesMaster", "notesMasters/notesMaster1.xml"));
  for (std::size_t i = 1; i <= slides; ++i)
    rels.push_back(relationship("rId" + std::to_string(i + 10), "slide", "slides/slide" + std::to_string(i) + ".xml"));
  return relationships_part(rels);
}

// Ends with a dot so that pml_override only adds the kind and the suffix: "slide" gives a type
// ending in presentationml.slide+xml.
constexpr std::string_view kPresentationML = "application/vnd.openxmlformats-officedocument.presentationml.";

std::pair<std::string, std::string> override_of(std::string part, std::string_view type) {
  return {std::move(part), std::string(type)};
}

std::pair<std::string, std::string> pml_override(std::string part, std::string_view kind) {
  return {std::move(part), std::string(kPresentationML) + std::string(kind) + "+xml"};
}

constexpr std::string_view kThemeType = "application/vnd.openxmlformats-officedocument.theme+xml";

PackageEntry entry(std::string name, std::string content) { return PackageEntry{std::move(name), std::move(content)}; }

}  // namespace

// Core properties have their type under the package namespace; other kinds, such as slide, are
// appended to the office document one. target is relative to the folder of the part that owns the
// list, or the package root, and is written unescaped, so it must not contain XML special
// characters.
std::string relationship(std::string_view id, std::string_view kind, std::string_view target) {
  std::string type = kind == "core-properties" ? std::string(kPackageRelNs) + "/metadata/core-properties"
                                               : std::string(kDocRelNs) + "/" + std::string(kind);
  return "<Relationship Id=\"" + std::string(id) + "\" Type=\"" + type + "\" Target=\"" + std::string(target) + "\"/>";
}

// shapes must be finished XML, as it goes in unchanged after the tree root. The background is a
// six-digit hex colour without a leading #.
std::string slide_xml(std::string_view background, std::string_view shapes) {
  std::string out = ns_part("p:sld", "><p:cSld>");
  out += kSolidBackgroundOpen;
  out += background;
  out += kSolidBackgroundClose;
  out += "<p:spTree>";
  out += kGroup;
  out += shapes;
  out += "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
  return out;
}

std::string theme_xml(const DeckTheme& theme) {
  std::string out(kDecl);
  out += "<a:theme xmlns:a=\"";
  out += kDrawingNs;
  out += "\" name=\"Plexa\"><a:themeElements><a:clrScheme name=\"Plexa\">";
  // The schema wants these twelve slots in this order. dk1 is the theme's text colour only if the
  // background is exactly FFFFFF; otherwise it is black, which keeps the notes text readable, as
  // lt1 and so the notes page stay white.
  const std::pair<std::string_view, std::string_view> colours[] = {
      {"dk1", theme.background == "FFFFFF" ? std::string_view(theme.text) : std::string_view("000000")},
      {"lt1", "FFFFFF"},
      {"dk2", "1C2230"},
      {"lt2", "EEF1F6"},
      {"accent1", theme.accent},
      {"accent2", "F59E0B"},
      {"accent3", "10B981"},
      {"accent4", "EF4444"},
      {"accent5", "8B5CF6"},
      {"accent6", "06B6D4"},
      {"hlink", "2563EB"},
      {"folHlink", "7C3AED"},
  };
  for (const auto& [name, value] : colours)
    out += "<a:" + std::string(name) + "><a:srgbClr val=\"" + std::string(value) + "\"/></a:" + std::string(name) + ">";
  // The font name goes into an attribute, hence the escaping. Headings and body text share this
  // one face.
  const std::string font = xml_escape(theme.font);
  const std::string faces = "<a:latin typeface=\"" + font + "\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/>";
  out += "</a:clrScheme><a:fontScheme name=\"Plexa\"><a:majorFont>" + faces + "</a:majorFont><a:minorFont>" + faces +
         "</a:minorFont></a:fontScheme><a:fmtScheme name=\"Plexa\">";
  const std::string solid = "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
  // The schema asks for at least three entries in each of the four style lists, so equal ones are
  // repeated.
  out += "<a:fillStyleLst>" + solid + solid + solid + "</a:fillStyleLst><a:lnStyleLst>";
  for (std::string_view w : {"6350", "12700", "19050"})
    out += "<a:ln w=\"" + std::string(w) + "\" cap=\"flat\" cmpd=\"sng\" algn=\"ctr\">" + solid +
           "<a:prstDash val=\"solid\"/></a:ln>";
  out += "</a:lnStyleLst><a:effectStyleLst>";
  for (int i = 0; i < 3; ++i) out += "<a:effectStyle><a:effectLst/></a:effectStyle>";
  out += "</a:effectStyleLst><a:bgFillStyleLst>" + solid + solid + solid + "</a:bgFillStyleLst>";
  out += "</a:fmtScheme></a:themeElements><a:objectDefaults/><a:extraClrSchemeLst/></a:theme>";
  return out;
}

std::vector<PackageEntry> package_entries(std::string_view first_title, const DeckTheme& theme,
                                          std::span<const SlidePart> slides,
                                          std::span<const MediaFile> media) {
  const std::size_t count = slides.size();
  bool notes = false;
  // One slide with notes is enough to bring in the notes master. A text that is present but empty
  // counts too.
  for (const SlidePart& s : slides) notes = notes || s.notes.has_value();

  // Apart from the content types, relationships and media, each part emitted below needs an entry
  // here, under the same path with a leading slash. A part added or made conditional in one place
  // must be treated alike in the other.
  std::vector<std::pair<std::string, std::string>> overrides = {
      pml_override("/ppt/presentation.xml", "presentation.main"),
      pml_override("/ppt/slideMasters/slideMaster1.xml", "slideMaster"),
      pml_override("/ppt/slideLayouts/slideLayout1.xml", "slideLayout"),
      override_of("/ppt/theme/theme1.xml", kThemeType),
      pml_override("/ppt/presProps.xml", "presProps"),
      pml_override("/ppt/viewProps.xml", "viewProps"),
      pml_override("/ppt/tableStyles.xml", "tableStyles"),
      override_of("/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml"),
      override_of("/docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml"),
  };
  for (std::size_t i = 1; i <= count; ++i)
    overrides.push_back(pml_override("/ppt/slides/slide" + std::to_string(i) + ".xml", "slide"));
  if (notes) {
    overrides.push_back(pml_override("/ppt/notesMasters/notesMaster1.xml", "notesMaster"));
    // The notes master needs a theme part of its own, as theme1 already belongs to the slide
    // master.
    overrides.push_back(override_of("/ppt/theme/theme2.xml", kThemeType));
  }
  // A notes page carries the number of its slide, so there may be gaps: if only slide 3 has notes,
  // the one page is notesSlide3.
  for (std::size_t i = 1; i <= count; ++i)
    if (slides[i - 1].notes)
      overrides.push_back(pml_override("/ppt/notesSlides/notesSlide" + std::to_string(i) + ".xml", "notesSlide"));

  std::vector<PackageEntry> parts;
  parts.push_back(entry("[Content_Types].xml", content_types(overrides)));
  // A reader starts from these relationships to find the presentation and the document properties.
  parts.push_back(entry("_rels/.rels", relationships_part(std::vector<std::string>{
                                           relationship("rId1", "officeDocument", "ppt/presentation.xml"),
                                           relationship("rId2", "core-properties", "docProps/core.xml"),
                                           relationship("rId3", "extended-properties", "docProps/app.xml"),
                                       })));
  parts.push_back(entry("docProps/core.xml", core_properties_xml(first_title)));
  parts.push_back(entry("docProps/app.xml",
                        decl("<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                             "extended-properties\"><Application>Plexa</Application><PresentationFormat>"
                             "Widescreen</PresentationFormat><Slides>" +
                             std::to_string(count) + "</Slides></Properties>")));
  parts.push_back(entry("ppt/presentation.xml", presentation(count, notes)));
  parts.push_back(entry("ppt/_rels/presentation.xml.rels", presentation_relationships(count, notes)));
  parts.push_back(entry("ppt/presProps.xml", ns_part("p:presentationPr", "/>")));
  parts.push_back(entry("ppt/viewProps.xml",
                        ns_part("p:viewPr", "><p:normalViewPr><p:restoredLeft sz=\"15620\"/><p:restoredTop "
                                            "sz=\"94660\"/></p:normalViewPr><p:gridSpacing cx=\"76200\" "
                                            "cy=\"76200\"/></p:viewPr>")));
  // The list defines no styles; compose_table writes borders and fills into each cell instead.
  parts.push_back(entry("ppt/tableStyles.xml", decl("<a:tblStyleLst xmlns:a=\"" + std::string(kDrawingNs) +
                                                    "\" def=\"{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}\"/>")));
  parts.push_back(entry("ppt/slideMasters/slideMaster1.xml", slide_master(theme)));
  // slide_master names the layout as rId1, so the ids must not be swapped; the theme is found by
  // its type.
  parts.push_back(entry("ppt/slideMasters/_rels/slideMaster1.xml.rels",
                        relationships_part(std::vector<std::string>{
                            relationship("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"),
                            relationship("rId2", "theme", "../theme/theme1.xml"),
                        })));
  parts.push_back(entry("ppt/slideLayouts/slideLayout1.xml", slide_layout()));
  // Master and layout must refer to each other, so this is the link back.
  parts.push_back(entry("ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                        relationships_part(std::vector<std::string>{
                            relationship("rId1", "slideMaster", "../slideMasters/slideMaster1.xml")})));
  parts.push_back(entry("ppt/theme/theme1.xml", theme_xml(theme)));
  // A slide's relationships arrive with it and nothing is added here, so the ids used in its XML
  // must already be in that list.
  for (std::size_t i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    parts.push_back(entry("ppt/slides/slide" + n + ".xml", slides[i - 1].xml));
    parts.push_back(entry("ppt/slides/_rels/slide" + n + ".xml.rels", relationships_part(slides[i - 1].relationships)));
  }
  // m.name must be the name used in the slide's relationship: ppt/media/image1.png here is
  // ../media/image1.png there.
  for (const MediaFile& m : media) parts.push_back(entry("ppt/media/" + m.name, m.bytes));
  if (notes) {
    parts.push_back(entry("ppt/theme/theme2.xml", theme_xml(theme)));
    parts.push_back(entry("ppt/notesMasters/notesMaster1.xml", notes_master()));
    parts.push_back(entry("ppt/notesMasters/_rels/notesMaster1.xml.rels",
                          relationships_part(std::vector<std::string>{
                              relationship("rId1", "theme", "../theme/theme2.xml")})));
    for (std::size_t i = 1; i <= count; ++i) {
      if (!slides[i - 1].notes) continue;
      const std::string n = std::to_string(i);
      parts.push_back(entry("ppt/notesSlides/notesSlide" + n + ".xml", notes_slide(*slides[i - 1].notes)));
      // These link the notes page to its slide; the link in the other direction has to come with
      // the slide's own relationships.
      parts.push_back(entry("ppt/notesSlides/_rels/notesSlide" + n + ".xml.rels",
                            relationships_part(std::vector<std::string>{
                                relationship("rId1", "notesMaster", "../notesMasters/notesMaster1.xml"),
                                relationship("rId2", "slide", "../slides/slide" + n + ".xml"),
                            })));
    }
  }
  return parts;
}

}  // namespace plexa::tools::office::pptx
