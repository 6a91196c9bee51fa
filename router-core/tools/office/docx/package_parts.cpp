/*
 * Turns a converted body, its links and a few options into the named parts of a docx package, as
 * strings in memory. package_parts is the entry point: it calls one builder per part and returns
 * the results in package order. The builders do not call each other, yet they must agree on part
 * names, relationship ids, style ids and list numbers, some of which are also used in the body
 * that comes in. The page-number flag reaches three builders and also decides whether the footer
 * part is added, so the footer is present in all four places or in none.
 */
#include "tools/office/docx/package_parts.hpp"

#include "tools/office/office_common.hpp"

namespace plexa::tools::office::docx {

namespace {

// An XML declaration is valid only at the very start of a part, so nothing may be put before it.
constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Ends in a slash so that a type name such as "styles" can be appended. The core-properties type
// has a different base and is written out in package_rels.
constexpr std::string_view kRelType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// `root_xml` must be one complete root element without a declaration of its own.
std::string part(std::string_view root_xml) {
  std::string s(kDecl);
  s += root_xml;
  return s;
}

// Maps part names to media types. The two defaults go by extension, and since plain "xml" says
// nothing about a part's role, each part that is not a .rels file gets an Override. A part added
// to package_parts needs a row here too.
std::string content_types(bool footer) {
  struct Override {
    const char* part;
    const char* type;
  };
  // These names begin with a slash, as the packaging standard requires, while the entry names in
  // package_parts do not.
  static constexpr Override kParts[] = {
      {"/word/document.xml",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"},
      {"/word/styles.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"},
      {"/word/numbering.xml",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml"},
      {"/word/settings.xml",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml"},
      {"/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml"},
      {"/docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml"},
      {"/word/footer1.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml"},
  };
  std::string s =
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  for (const Override& o : kParts) {
    // Without this, a package with no footer would declare a part it does not contain. The
    // string_view makes this a comparison of text, not of pointers.
    if (!footer && std::string_view(o.part) == "/word/footer1.xml") continue;
    s += "<Override PartName=\"" + std::string(o.part) + "\" ContentType=\"" + o.type + "\"/>";
  }
  return part(s + "</Types>");
}

// Inserts its arguments unescaped, so it suits the fixed strings used here. Link targets come from
// the document and are escaped in document_rels instead.
std::string relationship(std::string_view id, std::string_view type, std::string_view target) {
  return "<Relationship Id=\"" + std::string(id) + "\" Type=\"" + std::string(type) +
         "\" Target=\"" + std::string(target) + "\"/>";
}

// The root relationships, where a reader starts: it finds the main document by type, not by a
// fixed path. Targets are relative to the package root.
std::string package_rels() {
  return part(
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
      relationship("rId1", std::string(kRelType) + "officeDocument", "word/document.xml") +
      relationship("rId2",
                   "http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
                   "core-properties",
                   "docProps/core.xml") +
      relationship("rId3", std::string(kRelType) + "extended-properties", "docProps/app.xml") +
      "</Relationships>");
}

std::string app_properties() {
  return part(
      "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
      "<Application>Plexa</Application></Properties>");
}

// `body` goes in as it is, so it must already be escaped, block-level WordprocessingML. Its
// hyperlink ids must match those that document_rels writes.
std::string document(std::string_view body, bool footer) {
  std::string s = "<w:document xmlns:w=\"" + std::string(kW) + "\" xmlns:r=\"" + std::string(kR) +
                  "\"><w:body>";
  s += body;
  // The section properties must be the last child of w:body, so nothing may be appended to the
  // body after them.
  s += "<w:sectPr>";
  // rId4 is the id document_rels gives the footer under the same flag. The reference must come
  // before the page size in the schema order.
  if (footer) s += "<w:footerReference w:type=\"default\" r:id=\"rId4\"/>";
  // Sizes are in twentieths of a point: an A4 page with margins of 1440, which is one inch. That
  // leaves 11906 - 2 * 1440 = 9026 for text, and the table column widths depend on it.
  s += "<w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
       "<w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" w:left=\"1440\" w:header=\"708\" "
       "w:footer=\"708\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
  return part(s);
}

// Targets are relative to the word folder, so "styles.xml" means word/styles.xml. Readers find the
// first three by type; the footer and the links are found by id from the document.
std::string document_rels(const std::vector<std::string>& links, bool footer) {
  const std::string t(kRelType);
  std::string s =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
      relationship("rId1", t + "styles", "styles.xml") +
      relationship("rId2", t + "numbering", "numbering.xml") +
      relationship("rId3", t + "settings", "settings.xml");
  if (footer) s += relationship("rId4", t + "footer", "footer1.xml");
  // The index is the link's id, so `links` must keep the order in which the converter numbered
  // them: links[0] is rIdL0, the id in the first w:hyperlink. The L keeps these ids apart from
  // rId1 to rId4.
  for (std::size_t i = 0; i < links.size(); ++i) {
    s += "<Relationship Id=\"rIdL" + std::to_string(i) + "\" Type=\"" + t + "hyperlink\" Target=\"";
    // A query string often holds an ampersand, which would make the part ill-formed if written
    // raw.
    append_xml_escaped(s, links[i]);
    // External marks the target as an address outside the package; without it a reader would look
    // for a part of that name.
    s += "\" TargetMode=\"External\"/>";
  }
  return part(s + "</Relationships>");
}

// Children of every style in schema order: name, basedOn, next, uiPriority,
// semiHidden, qFormat, pPr, rPr, tblPr.
constexpr std::string_view kStyles[] = {
    "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:eastAsia=\"Calibri\" "
    "w:hAnsi=\"Calibri\" w:cs=\"Calibri\"/><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/>"
    "<w:lang w:val=\"en-GB\"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing "
    "w:after=\"160\" w:line=\"276\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault></w:docDefaults>",

    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
    "<w:qFormat/></w:style>",

    "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:spacing "
    "w:after=\"80\" w:line=\"240\" w:lineRule=\"auto\"/><w:contextualSpacing/></w:pPr><w:rPr>"
    "<w:rFonts w:ascii=\"Calibri Light\" w:hAnsi=\"Calibri Light\"/><w:spacing w:val=\"-10\"/>"
    "<w:kern w:val=\"28\"/><w:sz w:val=\"56\"/><w:szCs w:val=\"56\"/></w:rPr></w:style>",

    "<w:style w:type=\"paragraph\" w:styleId=\"Subtitle\"><w:name w:val=\"Subtitle\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:spacing "
    "w:after=\"320\"/></w:pPr><w:rPr><w:color w:val=\"595959\"/><w:sz w:val=\"28\"/>"
    "<w:szCs w:val=\"28\"/></w:rPr></w:style>",

    "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/>"
    "<w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before=\"360\" w:after=\"120\"/>"
    "<w:outlineLvl w:val=\"0\"/></w:pPr><w:rPr><w:rFonts w:ascii=\"Calibri Light\" "
    "w:hAnsi=\"Calibri Light\"/><w:color w:val=\"1F3864\"/><w:sz w:val=\"36\"/>"
    "<w:szCs w:val=\"36\"/></w:rPr></w:style>",

    "<w:style w:type=\"paragraph\" w:styleId=\"Heading2\"><w:name w:val=\"heading 2\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/>"
    "<w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before=\"240\" w:after=\"80\"/>"
    "<w:outlineLvl w:val=\"1\"/></w:pPr><w:rPr><w:rFonts w:ascii=\"Calibri Light\" "
    "w:hAnsi=\"Calibri Light\"/><w:color w:val=\"2F5496\"/><w:sz w:val=\"28\"/>"
    "<w:szCs w:val=\"28\"/></w:rPr></w:style>",

    "<w:style w:type=\"paragraph\" w:styleId=\"Heading3\"><w:name w:val=\"heading 3\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/>"
    "<w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before=\"200\" w:after=\"60\"/>"
    "<w:outlineLvl w:val=\"2\"/></w:pPr><w:rPr><w:b/><w:color w:val=\"1F3864\"/>"
    "<w:sz w:val=\"24\"/><w:szCs w:val=\"24\"/></w:rPr></w:style>",

    "<w:style w:type=\"paragraph\" w:styleId=\"Heading4\"><w:name w:val=\"heading 4\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/>"
    "<w:qFormat/><w:pPr><w:keepNext/><w:spacing w:before=\"160\" w:after=\"40\"/>"
    "<w:outlineLvl w:val=\"3\"/></w:pPr><w:rPr><w:b/><w:i/><w:color w:val=\"2F5496\"/></w:rPr>"
    "</w:style>",

    "<w:style w:type=\"paragraph\" w:styleId=\"ListParagraph\"><w:name w:val=\"List Paragraph\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:qFormat/><w:pPr><w:spacing w:after=\"60\"/>"
    "<w:ind w:left=\"720\"/><w:contextualSpacing/></w:pPr></w:style>",

    "<w:style w:type=\"paragraph\" w:styleId=\"Quote\"><w:name w:val=\"Quote\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:pBdr>"
    "<w:left w:val=\"single\" w:sz=\"18\" w:space=\"8\" w:color=\"BFC7D5\"/></w:pBdr>"
    "<w:ind w:left=\"360\" w:right=\"360\"/></w:pPr><w:rPr><w:i/><w:color w:val=\"404040\"/>"
    "</w:rPr></w:style>",

    "<w:style w:type=\"paragraph\" w:styleId=\"Code\"><w:name w:val=\"Code\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:qFormat/><w:pPr><w:shd w:val=\"clear\" w:color=\"auto\" "
    "w:fill=\"F2F2F2\"/><w:spacing w:after=\"0\" w:line=\"240\" w:lineRule=\"auto\"/>"
    "<w:ind w:left=\"144\" w:right=\"144\"/></w:pPr><w:rPr><w:rFonts w:ascii=\"Consolas\" "
    "w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/><w:sz w:val=\"19\"/><w:szCs w:val=\"19\"/></w:rPr>"
    "</w:style>",

    "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\">"
    "<w:name w:val=\"Default Paragraph Font\"/><w:uiPriority w:val=\"1\"/><w:semiHidden/>"
    "</w:style>",

    "<w:style w:type=\"character\" w:styleId=\"Hyperlink\"><w:name w:val=\"Hyperlink\"/>"
    "<w:basedOn w:val=\"DefaultParagraphFont\"/><w:rPr><w:color w:val=\"0563C1\"/>"
    "<w:u w:val=\"single\"/></w:rPr></w:style>",

    "<w:style w:type=\"table\" w:default=\"1\" w:styleId=\"TableNormal\"><w:name w:val=\"Normal "
    "Table\"/><w:semiHidden/><w:tblPr><w:tblInd w:w=\"0\" w:type=\"dxa\"/><w:tblCellMar>"
    "<w:top w:w=\"0\" w:type=\"dxa\"/><w:left w:w=\"108\" w:type=\"dxa\"/>"
    "<w:bottom w:w=\"0\" w:type=\"dxa\"/><w:right w:w=\"108\" w:type=\"dxa\"/></w:tblCellMar>"
    "</w:tblPr></w:style>",

    "<w:style w:type=\"table\" w:styleId=\"TableGrid\"><w:name w:val=\"Table Grid\"/>"
    "<w:basedOn w:val=\"TableNormal\"/><w:pPr><w:spacing w:after=\"0\" w:line=\"240\" "
    "w:lineRule=\"auto\"/></w:pPr><w:tblPr><w:tblBorders>"
    "<w:top w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFC7D5\"/>"
    "<w:left w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFC7D5\"/>"
    "<w:bottom w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFC7D5\"/>"
    "<w:right w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFC7D5\"/>"
    "<w:insideH w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFC7D5\"/>"
    "<w:insideV w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFC7D5\"/>"
    "</w:tblBorders></w:tblPr></w:style>",
};

// Joins kStyles in array order, where the document defaults must stay first. The converted body
// names these styles by styleId (Heading1 to Heading4, ListParagraph, Quote, Code, Hyperlink,
// TableGrid), so changing an id here makes that text lose its look without an error. There is no
// Heading5, which is why deeper headings must be clamped to 4.
std::string styles() {
  std::string s = "<w:styles xmlns:w=\"" + std::string(kW) + "\">\n";
  for (std::string_view child : kStyles) {
    s += child;
    s += '\n';
  }
  return part(s + "</w:styles>");
}

// Defines two list templates, 0 for bullets and 1 for ordered lists, and then the numbered
// instances that paragraphs refer to. `ordered_lists` must be at least the number of ordered lists
// in the body, or some would point at an id that does not exist.
std::string numbering(std::uint32_t ordered_lists) {
  static constexpr const char* kBullets[] = {"•", "◦", "▪"};
  static constexpr const char* kFormats[] = {"decimal", "lowerLetter", "lowerRoman"};
  std::string s = "<w:numbering xmlns:w=\"" + std::string(kW) + "\">";
  // Both templates are written before the first w:num, as the schema requires.
  for (int abstract = 0; abstract < 2; ++abstract) {
    s += "<w:abstractNum w:abstractNumId=\"" + std::to_string(abstract) +
         "\"><w:multiLevelType w:val=\"hybridMultilevel\"/>";
    // Nine levels are the most the format allows. The three markers repeat, so level 3 looks like
    // level 0 again.
    for (int i = 0; i < 9; ++i) {
      const std::string lvl = std::to_string(i);
      s += "<w:lvl w:ilvl=\"" + lvl + "\"><w:start w:val=\"1\"/>";
      if (abstract == 0) {
        s += std::string("<w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"") + kBullets[i % 3] + "\"/>";
      } else {
        // The percent sign and number stand for that level's counter, counted from 1. Level 1 has
        // "%2." in lowerLetter and shows "a.", without the parent's number.
        s += std::string("<w:numFmt w:val=\"") + kFormats[i % 3] + "\"/><w:lvlText w:val=\"%" +
             std::to_string(i + 1) + ".\"/>";
      }
      // Level 0 has its text at 720 and its marker 360 to the left of it; level 2 has its text at
      // 2160.
      s += "<w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"" + std::to_string(720 * (i + 1)) +
           "\" w:hanging=\"360\"/></w:pPr></w:lvl>";
    }
    s += "</w:abstractNum>";
  }
  // Bullets have no counter to restart, so all bullet lists share this instance. Ids begin at 1
  // because numId 0 means no numbering.
  s += "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>";
  // Two ordered lists get ids 2 and 3. Each needs its own instance with a start override, since
  // instances of one template otherwise go on counting: after a list of two items, the next would
  // begin at 3.
  for (std::uint32_t k = 0; k < ordered_lists; ++k) {
    s += "<w:num w:numId=\"" + std::to_string(k + 2) +
         "\"><w:abstractNumId w:val=\"1\"/><w:lvlOverride w:ilvl=\"0\"><w:startOverride "
         "w:val=\"1\"/></w:lvlOverride></w:num>";
  }
  return part(s + "</w:numbering>");
}

// Compatibility mode 15 selects Word's modern layout; without the setting Word opens the file in
// compatibility mode.
std::string settings() {
  return part("<w:settings xmlns:w=\"" + std::string(kW) +
              "\"><w:defaultTabStop w:val=\"720\"/><w:characterSpacingControl "
              "w:val=\"doNotCompress\"/><w:compat><w:compatSetting w:name=\"compatibilityMode\" "
              "w:uri=\"http://schemas.microsoft.com/office/word\" w:val=\"15\"/></w:compat>"
              "</w:settings>");
}

std::string footer() {
  // Leaves w:r open on purpose; the loop below adds the content and closes it.
  constexpr std::string_view kRun = "<w:r><w:rPr><w:color w:val=\"808080\"/><w:sz w:val=\"18\"/></w:rPr>";
  std::string s = "<w:ftr xmlns:w=\"" + std::string(kW) + "\"><w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr>";
  // A complex field needs its pieces in exactly this order: begin, instruction, separator, stored
  // result, end. Word works out PAGE for each page, and the "1" is what a reader that does not
  // evaluate fields shows.
  for (std::string_view content :
       {"<w:fldChar w:fldCharType=\"begin\"/>", "<w:instrText xml:space=\"preserve\"> PAGE </w:instrText>",
        "<w:fldChar w:fldCharType=\"separate\"/>", "<w:t>1</w:t>", "<w:fldChar w:fldCharType=\"end\"/>"}) {
    s += kRun;
    s += content;
    s += "</w:r>";
  }
  return part(s + "</w:p></w:ftr>");
}

}  // namespace

std::vector<PackageEntry> package_parts(const PackageInput& in) {
  // Static, so the reference below stays valid when the caller passes no links, and neither branch
  // copies the list.
  static const std::vector<std::string> kNoLinks;
  const std::vector<std::string>& links = in.links != nullptr ? *in.links : kNoLinks;
  // Numbering and settings are included even when the body has no lists, because content_types and
  // document_rels name them unconditionally. The title is handed over unescaped, and
  // core_properties_xml returns a whole part, so it does not go through part().
  std::vector<PackageEntry> entries = {
      {"[Content_Types].xml", content_types(in.page_numbers)},
      {"_rels/.rels", package_rels()},
      {"docProps/core.xml", core_properties_xml(in.title)},
      {"docProps/app.xml", app_properties()},
      {"word/document.xml", document(in.body, in.page_numbers)},
      {"word/_rels/document.xml.rels", document_rels(links, in.page_numbers)},
      {"word/styles.xml", styles()},
      {"word/numbering.xml", numbering(in.ordered_lists)},
      {"word/settings.xml", settings()},
  };
  // Must test the same flag that was passed to the builders above, or the package would refer to a
  // missing footer or hold an undeclared one.
  if (in.page_numbers) entries.push_back({"word/footer1.xml", footer()});
  return entries;
}

}  // namespace plexa::tools::office::docx
