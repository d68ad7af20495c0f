/*
 * Reads one sheet of an xlsx workbook into a text table with declared column types and warnings,
 * and serves it as an input source. Archive inflates a part under a size bound, parse_xml turns it
 * into a tree, read_workbook collects sheets, shared strings and style kinds, and read_grid turns
 * the chosen sheet into typed cells. load_sheet then checks the header row and hands the grid to
 * read_rows or read_unpivoted, which write cells as text and note kinds and error cells on the
 * way. Failures below load_sheet travel as OpenError or SheetError and become its returned
 * message, while std::bad_alloc passes through. XlsxSource runs load_sheet on first need and
 * answers its other calls from the kept outcome.
 */
#include "engine/blueprint/input/xlsx.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

#include <fmt/format.h>
#include <pugixml.hpp>
#include <zip.h>

#include "engine/blueprint/input/text_records.h"
#include "engine/datatypes/format.h"
#include "engine/util/durable_file.h"
#include "engine/util/utf8.h"

namespace tovlex::blueprint {

namespace xlsx {

namespace {

// A failure of the workbook as a file (archive, part, XML), reported as "xlsx open".
struct OpenError {
  std::string message;
};
// A failure with its complete message.
struct SheetError {
  std::string message;
};

enum class CellKind : std::uint8_t {
  Empty,
  Float,
  String,
  Boolean,
  DateTime,  // a serial number shown with a date or time format
  TimeOfDay, // a serial number below one day shown with a time-only format
  Duration,  // a serial number shown with an elapsed-time format
  IsoText,   // an ISO 8601 date-time cell (t="d"), kept as written
  Error,
};

// The kind decides which other field counts: number for Float, DateTime, TimeOfDay and Duration,
// boolean for Boolean, text for String, IsoText and Error. The remaining fields keep their
// defaults.
struct Cell {
  CellKind kind = CellKind::Empty;
  double number = 0;
  bool boolean = false;
  std::string text;  // strings, ISO text, the error name
};

// ---- the archive -------------------------------------------------------------------------------

class Archive {
 public:
  // The bound is in bytes and holds for each part read, not for the archive as a whole. A
  // constructor that throws leaves no open archive behind, since zip_ is still null at each throw.
  Archive(const std::string& path, std::uint64_t bound) : bound_(bound) {
    // A FIFO or a device in the workbook's place is refused before the archive reader would
    // wait on it or read it without end; errors of the system are the archive reader's to tell.
    std::string reason;
    int err = 0;
    const int fd = open_regular_input(path, reason, &err);
    // The descriptor served just to learn what kind of file this is; zip_open below opens the path
    // again by name.
    if (fd >= 0) ::close(fd);
    if (fd < 0 && err == 0) throw OpenError{std::move(reason)};
    int code = 0;
    zip_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!zip_) {
      // Out of memory is the process's state, not the workbook's fault.
      if (code == ZIP_ER_MEMORY) throw std::bad_alloc();
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      // The text belongs to the error object, so it is copied before zip_error_fini releases it.
      std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      throw OpenError{std::move(text)};
    }
  }
  ~Archive() {
    // Discarding closes the archive without writing anything, which fits one opened read-only.
    if (zip_) zip_discard(zip_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  bool has(const std::string& name) const { return zip_name_locate(zip_, name.c_str(), 0) >= 0; }

  // The inflated bytes of an entry, refusing one larger than the bound whatever its header
  // claims (the read stops one byte past the bound).
  std::string read(const std::string& name) const {
    const zip_int64_t index = zip_name_locate(zip_, name.c_str(), 0);
    if (index < 0) throw OpenError{fmt::format("the workbook has no part '{}'", name)};
    zip_stat_t st;
    zip_stat_init(&st);
    // When the size is not known the check is skipped, because zip_stat_init cleared the valid
    // flags; the count in the read loop still holds the bound then.
    if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
        (st.valid & ZIP_STAT_SIZE) && st.size > bound_)
      throw OpenError{too_large(name)};
    zip_file_t* file = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
    if (!file) throw OpenError{fmt::format("part '{}': {}", name, zip_strerror(zip_))};
    std::string out;
    // The claimed size is just a hint for the first allocation, capped at 1 << 26 bytes (64 MiB),
    // so a header that claims far more than the part holds cannot force a huge reservation. A
    // larger part simply grows the string as it is read.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > 0)
      out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.size, 1u << 26)));
    char buffer[65536];
    for (;;) {
      const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
      if (n < 0) {
        // The message is owned by the open entry, so it is copied before zip_fclose frees it.
        std::string why = zip_file_strerror(file);
        zip_fclose(file);
        throw OpenError{fmt::format("part '{}': {}", name, why)};
      }
      if (n == 0) break;
      // Tested before the append, so out never grows past the bound. With a bound of 100000, a
      // first block of 65536 bytes is kept and a second full one is refused.
      if (out.size() + static_cast<std::uint64_t>(n) > bound_) {
        zip_fclose(file);
        throw OpenError{too_large(name)};
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    zip_fclose(file);
    return out;
  }

 private:
  std::string too_large(const std::string& name) const {
    return fmt::format("part '{}' inflates to more than {} bytes", name, bound_);
  }
  std::uint64_t bound_;
  zip_t* zip_ = nullptr;
};

// Parses one XML part. A document type declaration is refused outright: a workbook never
// needs one, and refusing it keeps entity tricks out whatever the parser would do with them.
void parse_xml(pugi::xml_document& doc, std::string& bytes, const std::string& name) {
  // The raw bytes are searched before any parsing, so these words inside an XML comment refuse the
  // part as well.
  if (bytes.find("<!DOCTYPE") != std::string::npos || bytes.find("<!ENTITY") != std::string::npos)
    throw OpenError{fmt::format("part '{}' holds a document type declaration", name)};
  // The default options drop text made up of white space alone. The added option keeps it where it
  // is the sole child of its element, so a string item holding one space stays a space.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single;
  const pugi::xml_parse_result r = doc.load_buffer_inplace(bytes.data(), bytes.size(), options);
  // Kept apart from the other parse failures so that a lack of memory reaches the caller as such
  // and is not blamed on the workbook.
  if (r.status == pugi::status_out_of_memory) throw std::bad_alloc();
  if (!r)
    throw OpenError{fmt::format("part '{}': {} at offset {}", name, r.description(), r.offset)};
}

// The element name without its namespace prefix.
std::string_view local_name(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Gives the first child element with this local name, or a null node. A null parent has no
// children and gives null again, so lookups can be chained, as in child(child(root, "sheets"),
// "sheet"), without a test in between.
pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  return {};
}

// An attribute by its local name (relationship ids carry a prefix such as r:).
pugi::xml_attribute attribute(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view an = a.name();
    const std::size_t colon = an.find(':');
    if ((colon == std::string_view::npos ? an : an.substr(colon + 1)) == name) return a;
  }
  return {};
}

// The text of a string item: its <t> elements, rich runs included, phonetic runs left out.
void append_string_item(const pugi::xml_node& n, std::string& out) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = local_name(c);
    if (name == "t") {
      out += c.child_value();
    } else if (name == "r") {
      append_string_item(c, out);
    }
  }
}

// ---- workbook parts ----------------------------------------------------------------------------

struct SheetEntry {
  std::string name;
  // The full name of the sheet's part inside the archive, ready for Archive::read.
  std::string part;
};

struct Workbook {
  std::vector<SheetEntry> sheets;
  bool date1904 = false;
  // Indexed by the number that a cell of type "s" holds, so positions must match the order of the
  // items in the part.
  std::vector<std::string> shared_strings;
  // Per cell style: 0 a number, 1 a date or time, 2 an elapsed duration, 3 a time of day.
  std::vector<std::uint8_t> style_kinds;
};

// Turns a relationship target into an archive name. "worksheets/sheet1.xml" becomes
// "xl/worksheets/sheet1.xml", "/xl/a.xml" loses its slash, and "../a.xml" becomes "a.xml".
std::string resolve_target(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  std::string base = "xl/";
  std::string t(target);
  while (t.rfind("../", 0) == 0) {
    t.erase(0, 3);
    // Each "../" takes one folder off the base. Once the base is empty, further ones are dropped
    // without effect, so the result never climbs above the archive's root.
    if (base.size() > 1) {
      base.pop_back();
      const std::size_t slash = base.find_last_of('/');
      base = slash == std::string::npos ? "" : base.substr(0, slash + 1);
    }
  }
  return base + t;
}

// 0 number, 1 date or time, 2 duration, 3 time of day, for a custom format code: date tokens
// outside quoted text, escaped characters and bracketed sections (colours, conditions) mark a
// date, hours or seconds without a year or day a time of day; an elapsed-time bracket ([h],
// [mm], [ss]) a duration.
std::uint8_t custom_format_kind(std::string_view code) {
  bool date = false;
  bool calendar = false;  // a year or a day
  bool clock = false;     // hours or seconds
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const std::size_t end = code.find('"', i + 1);
      // An unclosed quote takes in the rest of the code, so the scan stops and the letters seen
      // before it decide.
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      // The character after one of these is literal text, padding or fill, so it is stepped over
      // and not taken for a date letter.
      ++i;
    } else if (c == '[') {
      const std::size_t end = code.find(']', i + 1);
      if (end == std::string_view::npos) break;
      const std::string lowered = ascii_lower(code.substr(i + 1, end - i - 1));
      // A bracket with nothing but h, m and s in it settles the matter at once, whatever else the
      // code holds.
      if (!lowered.empty() && lowered.find_first_not_of("hms") == std::string::npos) return 2;
      i = end;
    } else {
      const char l = ascii_lower(c);
      // The letter m sets date alone, as it can be a month or a minute: "mmm" ends as a date,
      // while "h:mm" ends as a time of day through its h.
      if (l == 'y' || l == 'm' || l == 'd' || l == 'h' || l == 's') date = true;
      if (l == 'y' || l == 'd') calendar = true;
      if (l == 'h' || l == 's') clock = true;
    }
  }
  if (!date) return 0;
  return clock && !calendar ? 3 : 1;
}

// Uses the same codes as custom_format_kind for format ids that the styles part does not define
// itself. An id not listed here counts as a plain number.
std::uint8_t builtin_format_kind(unsigned id) {
  if (id == 46) return 2;
  if ((id >= 18 && id <= 21) || id == 45 || id == 47) return 3;
  if ((id >= 14 && id <= 17) || id == 22) return 1;
  return 0;
}

// Gathers what is needed before a sheet can be read. The relationships, shared strings and styles
// parts may each be absent and then leave their lists empty, but a missing xl/workbook.xml is
// thrown as an OpenError by read.
Workbook read_workbook(const Archive& zip) {
  Workbook wb;
  std::unordered_map<std::string, std::string> targets;
  if (zip.has("xl/_rels/workbook.xml.rels")) {
    std::string bytes = zip.read("xl/_rels/workbook.xml.rels");
    pugi::xml_document rels;
    parse_xml(rels, bytes, "xl/_rels/workbook.xml.rels");
    for (pugi::xml_node r = rels.document_element().first_child(); r; r = r.next_sibling()) {
      if (r.type() != pugi::node_element || local_name(r) != "Relationship") continue;
      targets[r.attribute("Id").value()] = resolve_target(r.attribute("Target").value());
    }
  }
  std::string bytes = zip.read("xl/workbook.xml");
  pugi::xml_document doc;
  parse_xml(doc, bytes, "xl/workbook.xml");
  const pugi::xml_node root = doc.document_element();
  if (pugi::xml_node pr = child(root, "workbookPr")) {
    const std::string v = pr.attribute("date1904").value();
    wb.date1904 = v == "1" || v == "true";
  }
  // The walk starts at the first sheet element and follows all its siblings, so the type and name
  // are tested again for each node. The order kept here is the order that a sheet position counts
  // in.
  for (pugi::xml_node s = child(child(root, "sheets"), "sheet"); s; s = s.next_sibling()) {
    if (s.type() != pugi::node_element || local_name(s) != "sheet") continue;
    SheetEntry e;
    e.name = s.attribute("name").value();
    auto it = targets.find(attribute(s, "id").value());
    // Without a matching relationship the part name is guessed from the position: the third sheet
    // listed becomes xl/worksheets/sheet3.xml. Whether that part exists is found out when
    // read_grid reads it, so a bad entry for a sheet nobody chose does no harm.
    e.part = it != targets.end() ? it->second
                                 : fmt::format("xl/worksheets/sheet{}.xml", wb.sheets.size() + 1);
    wb.sheets.push_back(std::move(e));
  }
  if (zip.has("xl/sharedStrings.xml")) {
    std::string sst = zip.read("xl/sharedStrings.xml");
    pugi::xml_document sdoc;
    parse_xml(sdoc, sst, "xl/sharedStrings.xml");
    for (pugi::xml_node si = sdoc.document_element().first_child(); si; si = si.next_sibling()) {
      if (si.type() != pugi::node_element || local_name(si) != "si") continue;
      std::string text;
      append_string_item(si, text);
      // An item without text is pushed too; leaving it out would shift the index of each string
      // after it.
      wb.shared_strings.push_back(std::move(text));
    }
  }
  if (zip.has("xl/styles.xml")) {
    std::string st = zip.read("xl/styles.xml");
    pugi::xml_document sdoc;
    parse_xml(sdoc, st, "xl/styles.xml");
    const pugi::xml_node sroot = sdoc.document_element();
    std::unordered_map<unsigned, std::uint8_t> custom;
    for (pugi::xml_node f = child(child(sroot, "numFmts"), "numFmt"); f; f = f.next_sibling()) {
      if (f.type() != pugi::node_element) continue;
      custom[f.attribute("numFmtId").as_uint()] = custom_format_kind(f.attribute("formatCode").value());
    }
    // One entry is pushed per format record, in order, because a cell's s attribute is an index
    // into this list.
    for (pugi::xml_node xf = child(child(sroot, "cellXfs"), "xf"); xf; xf = xf.next_sibling()) {
      if (xf.type() != pugi::node_element) continue;
      const unsigned id = xf.attribute("numFmtId").as_uint();
      auto it = custom.find(id);
      // A format code defined in the workbook takes precedence over the built-in meaning of the
      // same id.
      wb.style_kinds.push_back(it != custom.end() ? it->second : builtin_format_kind(id));
    }
  }
  return wb;
}

// ---- the sheet ---------------------------------------------------------------------------------

// Column letters and row digits of a reference such as "C7"; false when it is not one.
bool parse_reference(std::string_view ref, std::uint32_t& col, std::uint32_t& row) {
  std::size_t i = 0;
  std::uint64_t c = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    c = c * 26 + static_cast<std::uint64_t>((ref[i] & ~0x20) - 'A' + 1);
    // Tested after each letter, so a long run of letters is refused well before the sum could
    // overflow. The row digits below are limited the same way.
    if (c > 1u << 20) return false;
    ++i;
  }
  // At least one letter is required, and something must follow the letters.
  if (i == 0 || i == ref.size()) return false;
  std::uint64_t r = 0;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return false;
    r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    if (r > 1u << 24) return false;
  }
  if (r == 0) return false;
  col = static_cast<std::uint32_t>(c);
  row = static_cast<std::uint32_t>(r);
  return true;
}

// The inverse of the column part of parse_reference. There is no zero digit, hence the col - 1:
// for 28, 27 % 26 = 1 gives B, then 27 / 26 = 1 gives A in front, so "AB". Column 0 gives an empty
// string.
std::string column_letters(std::uint32_t col) {
  std::string out;
  while (col > 0) {
    const std::uint32_t rem = (col - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + rem));
    col = (col - 1) / 26;
  }
  return out;
}

// The name ends up in the warning about error cells; names other than this one pass unchanged.
std::string error_name(std::string_view v) {
  if (v == "#GETTING_DATA") return "#DATA!";
  return std::string(v);
}

struct SheetGrid {
  // The inclusive bounds of the cells kept in rows, counted from 1 and meaningful once any is
  // true. They cover rows above the header as well.
  std::uint32_t first_row = 0, last_row = 0, first_col = 0, last_col = 0;
  bool any = false;
  // Row number -> its cells as (column, cell), in column order.
  std::vector<std::pair<std::uint32_t, std::vector<std::pair<std::uint32_t, Cell>>>> rows;
  // (row, column) of every formula cell that carries no cached value: a workbook written by a
  // program that does not calculate leaves them so, and they read as empty.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> uncalculated;
};

// Builds a sparse grid of the cells that hold something. Rows and their cells are sorted at the
// end because RowCells and data_rows search them by number.
SheetGrid read_grid(const Archive& zip, const Workbook& wb, const std::string& part) {
  std::string bytes = zip.read(part);
  pugi::xml_document doc;
  parse_xml(doc, bytes, part);
  SheetGrid grid;
  const pugi::xml_node data = child(doc.document_element(), "sheetData");
  std::uint32_t row_no = 0;
  for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || local_name(r) != "row") continue;
    const pugi::xml_attribute ra = r.attribute("r");
    // A row without a number follows the one before it: after row 4 it is row 5, and the first
    // such row is row 1.
    row_no = ra ? ra.as_uint() : row_no + 1;
    std::vector<std::pair<std::uint32_t, Cell>> cells;
    std::uint32_t col_no = 0;
    for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || local_name(c) != "c") continue;
      // A cell without a reference sits one column to the right of the cell before it, so after B2
      // it is taken as column 3.
      std::uint32_t col = col_no + 1, rr = row_no;
      if (const pugi::xml_attribute ref = c.attribute("r")) {
        if (!parse_reference(ref.value(), col, rr))
          throw OpenError{fmt::format("cell reference '{}' in '{}' is not one", ref.value(), part)};
        // The enclosing row decides where the two disagree: a cell marked C7 inside row 5 is taken
        // as C5. Cells are stored under their row element's number, and the bounds and warnings
        // have to agree with that.
        if (rr != row_no) rr = row_no;
      }
      // Set before the tests that skip a cell, so an empty cell still moves the position on for a
      // following cell that has no reference.
      col_no = col;
      const std::string_view t = c.attribute("t").value();
      const pugi::xml_node v = child(c, "v");
      Cell cell;
      // A formula a program wrote without calculating it carries no value (or an empty one
      // outside a text result); it reads as empty, and the caller names it.
      if (t != "inlineStr" && child(c, "f") &&
          (!v || (t != "str" && *v.child_value() == '\0'))) {
        // Leaves before the bounds are widened, so such a cell alone does not extend the range of
        // rows with content.
        grid.uncalculated.emplace_back(rr, col);
        continue;
      }
      if (t == "inlineStr") {
        const pugi::xml_node is = child(c, "is");
        if (!is) continue;
        cell.kind = CellKind::String;
        append_string_item(is, cell.text);
      } else if (!v) {
        continue;  // a styled cell without a value holds nothing
      } else if (t == "s") {
        // An element with no text gives the largest number as the default, which then fails the
        // range check below instead of passing for index 0.
        const unsigned long index = v.text().as_ullong(~0ull);
        if (index >= wb.shared_strings.size())
          throw OpenError{fmt::format("shared string {} in '{}' does not exist", v.child_value(), part)};
        cell.kind = CellKind::String;
        cell.text = wb.shared_strings[index];
      } else if (t == "str") {
        cell.kind = CellKind::String;
        cell.text = v.child_value();
      } else if (t == "b") {
        cell.kind = CellKind::Boolean;
        cell.boolean = std::string_view(v.child_value()) == "1";
      } else if (t == "e") {
        cell.kind = CellKind::Error;
        cell.text = error_name(v.child_value());
      } else if (t == "d") {
        cell.kind = CellKind::IsoText;
        cell.text = v.child_value();
      } else {
        const char* text = v.child_value();
        char* end = nullptr;
        cell.number = std::strtod(text, &end);
        // Nothing at the start could be read as a number, so the cell is treated as holding
        // nothing.
        if (end == text) continue;
        cell.kind = CellKind::Float;
        // A cell without a style attribute gives 0 and so takes the first style. An index beyond
        // the list leaves the cell a plain number.
        const unsigned style = c.attribute("s").as_uint();
        if (style < wb.style_kinds.size() && wb.style_kinds[style] != 0) {
          // Under a time-only format 0.75 becomes a TimeOfDay, while 1.5 or a negative number
          // becomes a DateTime. The negative one is later out of range for serial_to_date_time and
          // is written as a number.
          const std::uint8_t kind = wb.style_kinds[style];
          // A time-only format over a whole day or more still shows a date's serial: the date
          // is kept with its time.
          cell.kind = kind == 2                     ? CellKind::Duration
                      : kind == 3 && cell.number >= 0 && cell.number < 1 ? CellKind::TimeOfDay
                                                    : CellKind::DateTime;
        }
      }
      // The first kept cell seeds all four bounds; starting from the zeros, the minimum would stay
      // 0 for good.
      if (!grid.any) {
        grid.first_row = grid.last_row = rr;
        grid.first_col = grid.last_col = col;
        grid.any = true;
      }
      grid.first_row = std::min(grid.first_row, rr);
      grid.last_row = std::max(grid.last_row, rr);
      grid.first_col = std::min(grid.first_col, col);
      grid.last_col = std::max(grid.last_col, col);
      cells.emplace_back(col, std::move(cell));
    }
    // Rows without any kept cell are not stored. data_rows hands them out as empty rows where they
    // lie between others.
    if (cells.empty()) continue;
    // RowCells::at needs the column order for its binary search. The sort is stable, so of two
    // cells given for the same column the first in the file is the one that search finds.
    std::stable_sort(cells.begin(), cells.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    grid.rows.emplace_back(row_no, std::move(cells));
  }
  std::stable_sort(grid.rows.begin(), grid.rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return grid;
}

// ---- cells to text -----------------------------------------------------------------------------

constexpr double kTwoTo53 = 9007199254740992.0;

// Below 2^53 a whole double converts to an integer exactly, so 3.0 is written "3" and 2.5 keeps
// its fraction. Larger numbers, infinities and NaN fail the first test and never reach the integer
// cast, which could not hold all of them.
void append_number(std::string& out, double v) {
  if (std::fabs(v) < kTwoTo53 && v == std::trunc(v)) {
    append_int(out, static_cast<std::int64_t>(v));
  } else {
    append_float_shortest(out, v);
  }
}

// The serial number as a date and time of day (milliseconds rounded), or nothing out of range.
bool serial_to_date_time(double serial, bool date1904, std::int64_t& days, std::uint32_t& millis) {
  // Also keeps the rounding and the integer cast below within range. On false, days and millis are
  // left unset, so callers check the result first.
  if (!std::isfinite(serial) || serial < 0 || serial > 2958466.0) return false;
  double whole = std::floor(serial);
  std::int64_t ms = std::llround((serial - whole) * 86400000.0);
  std::int64_t day = static_cast<std::int64_t>(whole);
  // Rounding can reach a full day: 1.9999999999 has a fraction that rounds to 86400000 ms, so it
  // becomes day 2 at midnight and not an impossible time on day 1.
  if (ms >= 86400000) {
    ms -= 86400000;
    ++day;
  }
  // Day 0 of the 1904 system is 1904-01-01; the 1900 system counts from 1899-12-31 and holds
  // the fictitious 1900-02-29 as day 60, so days from 61 on are one too many.
  constexpr std::int64_t k1899_12_31 = -25568;  // days from 1970-01-01
  constexpr std::int64_t k1904_01_01 = -24107;
  if (date1904) {
    days = k1904_01_01 + day;
  } else {
    // Serial 59 gives -25509, which is 1900-02-28, and serial 61 gives -25568 + 61 - 1 = -25508,
    // which is 1900-03-01. Serial 60 lands on that same day.
    days = k1899_12_31 + day - (day >= 61 ? 1 : 0);
  }
  millis = static_cast<std::uint32_t>(ms);
  return true;
}

// Gives the text stored for a cell, or nothing for one that is to be missing. Header names, data
// cells and the check for cells without a header all go through here, so they agree on what counts
// as a value.
std::optional<std::string> cell_text(const Cell& c, bool date1904) {
  std::string out;
  switch (c.kind) {
    case CellKind::Empty:
    case CellKind::Error: return std::nullopt;
    case CellKind::Float: append_number(out, c.number); return out;
    case CellKind::String:
    case CellKind::IsoText:
      if (c.text.empty()) return std::nullopt;
      return c.text;
    case CellKind::Boolean: return std::string(c.boolean ? "true" : "false");
    // An elapsed time is written as its serial number in days, so 36 hours come out as "1.5".
    case CellKind::Duration: append_number(out, c.number); return out;
    case CellKind::TimeOfDay: {
      // 0.75 gives 64800000 ms and so "18:00:00". A value just below one day may round up to
      // 86400000 ms; it is held at 23:59:59.999, since "24:00:00" is no time of day.
      std::int64_t ms = std::llround(c.number * 86400000.0);
      if (ms >= 86400000) ms = 86400000 - 1;
      out = fmt::format("{:02}:{:02}:{:02}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
      if (ms % 1000 != 0) out += fmt::format(".{:03}", ms % 1000);
      return out;
    }
    case CellKind::DateTime: {
      std::int64_t days = 0;
      std::uint32_t millis = 0;
      // A serial outside the calendar range keeps its number as text, so the value is not lost.
      if (!serial_to_date_time(c.number, date1904, days, millis)) {
        append_number(out, c.number);
        return out;
      }
      // In the 1900 system 45000 is written as the date 2023-03-15 alone, while 45000.5 keeps its
      // time, noon. note_cell_kind makes the same distinction when it picks between a date and a
      // timestamp column.
      if (millis == 0) {
        append_date(out, static_cast<std::int32_t>(days));
      } else {
        // The milliseconds are split into whole seconds and nanoseconds: 43200500 gives 43200 and
        // 500000000.
        append_date_time(out, static_cast<std::int32_t>(days), millis / 1000,
                         (millis % 1000) * 1000000u);
      }
      return out;
    }
  }
  return std::nullopt;
}

// ---- column kinds and error cells --------------------------------------------------------------

enum class StateKind : std::uint8_t { Unknown, Integer, Float, Boolean, DateTime, String };

// What the cells of one output column have shown so far. note_cell_kind feeds it cell by cell and
// declared_kind reads it after the last row.
struct ColumnKindState {
  bool mixed = false;
  StateKind kind = StateKind::Unknown;
  // A text cell (or a time of day, written as text) was seen: the column is text, whatever
  // else it holds, so that a text of digits such as '007' keeps its zeros.
  bool text = false;
  // A date-time cell with a time of day was seen: the column keeps times.
  bool time_of_day = false;
};

// Gives the kind a cell adds to its column, or nothing for empty and error cells, which therefore
// do not affect the column's type.
std::optional<StateKind> cell_state_kind(const Cell& c) {
  switch (c.kind) {
    case CellKind::Float:
      // This must stay the same test as in append_number: a column is declared integer on the
      // strength of texts written without a fraction.
      return std::fabs(c.number) < kTwoTo53 && c.number == std::trunc(c.number) ? StateKind::Integer
                                                                                 : StateKind::Float;
    case CellKind::String: return c.text.empty() ? std::nullopt : std::optional(StateKind::String);
    case CellKind::Boolean: return StateKind::Boolean;
    case CellKind::DateTime: return StateKind::DateTime;
    case CellKind::Duration:
    case CellKind::TimeOfDay:
    case CellKind::IsoText: return StateKind::String;
    default: return std::nullopt;
  }
}

bool has_time_of_day(const Cell& c) {
  if (c.kind != CellKind::DateTime) return false;
  std::int64_t days = 0;
  std::uint32_t millis = 0;
  // The date system passed here does not matter, since it shifts the day but not the milliseconds.
  return serial_to_date_time(c.number, false, days, millis) && millis != 0;
}

// Integers and floats join as Float in either order; any other pair of different kinds makes the
// column mixed, and it stays so. The cells 1, 2.5 and true lead from Integer to Float to mixed.
void merge_kind(ColumnKindState& s, std::optional<StateKind> k) {
  if (s.mixed || !k) return;
  if (s.kind == StateKind::Unknown) {
    s.kind = *k;
  } else if (s.kind == StateKind::Integer) {
    if (*k == StateKind::Float) s.kind = StateKind::Float;
    else if (*k != StateKind::Integer) s.mixed = true;
  } else if (s.kind == StateKind::Float) {
    if (*k != StateKind::Integer && *k != StateKind::Float) s.mixed = true;
  } else if (*k != s.kind) {
    s.mixed = true;
  }
}

void note_cell_kind(ColumnKindState& s, const Cell& c) {
  if ((c.kind == CellKind::String && !c.text.empty()) || c.kind == CellKind::TimeOfDay)
    s.text = true;
  if (has_time_of_day(c)) s.time_of_day = true;
  merge_kind(s, cell_state_kind(c));
}

// Text is tested before mixed, so a column with '007' and 12 is declared a string, while one with
// 12 and true gets no declaration. A column of just elapsed times or ISO texts has the String
// state without the text flag and gets none either.
std::optional<ColumnKind> declared_kind(const ColumnKindState& s) {
  if (s.text) return ColumnKind::String;
  if (s.mixed) return std::nullopt;
  switch (s.kind) {
    case StateKind::Integer: return ColumnKind::Int64;
    case StateKind::Float: return ColumnKind::Float64;
    case StateKind::Boolean: return ColumnKind::Boolean;
    case StateKind::DateTime: return s.time_of_day ? ColumnKind::Timestamp : ColumnKind::Date;
    default: return std::nullopt;
  }
}

// One record stands for all the error cells of a column, so a column full of them gives a single
// warning with a count.
struct ErrorCellRecord {
  std::string column;
  std::string first_ref;
  std::string first_error;
  std::uint64_t count = 0;
};

// Does nothing for a cell that is not an error, so callers pass each cell they read. The first
// error of a column fixes the reference and name that are shown, such as C7; later ones just raise
// the count.
void note_error_cell(std::vector<ErrorCellRecord>& records, const std::string& column,
                     std::uint32_t sheet_col, std::uint32_t sheet_row, const Cell& c) {
  if (c.kind != CellKind::Error) return;
  for (ErrorCellRecord& r : records) {
    if (r.column == column) {
      ++r.count;
      return;
    }
  }
  records.push_back(ErrorCellRecord{column, fmt::format("{}{}", column_letters(sheet_col), sheet_row),
                                    c.text, 1});
}

std::vector<std::string> warn_uncoercible_cells(const std::vector<ErrorCellRecord>& records,
                                                const std::string& written,
                                                const std::string& sheet) {
  std::vector<std::string> out;
  for (const ErrorCellRecord& r : records) {
    out.push_back(fmt::format(
        "xlsx {} sheet '{}' column '{}': cell {} is {}{}; stored as null", written, sheet,
        r.column, r.first_ref, r.first_error,
        r.count >= 2 ? fmt::format(" ({} cells in this column)", r.count) : std::string()));
  }
  return out;
}

// ---- rows --------------------------------------------------------------------------------------

struct HeaderColumn {
  // The column in the sheet, counted from 1. It is not the position in the headers list, because
  // columns with a blank header cell are left out of that list.
  std::uint32_t sheet_col;
  std::string name;
};

// The cells of one sheet row by column, for quick lookups while the row is converted.
class RowCells {
 public:
  // Null stands for a row without cells. The pointer refers into the SheetGrid, which must outlive
  // this object.
  explicit RowCells(const std::vector<std::pair<std::uint32_t, Cell>>* cells) : cells_(cells) {}
  const Cell& at(std::uint32_t col) const {
    // A static object, so the reference returned for a missing cell stays valid after the call.
    static const Cell empty;
    if (!cells_) return empty;
    auto it = std::lower_bound(cells_->begin(), cells_->end(), col,
                               [](const auto& e, std::uint32_t c) { return e.first < c; });
    return it != cells_->end() && it->first == col ? it->second : empty;
  }

 private:
  const std::vector<std::pair<std::uint32_t, Cell>>* cells_;
};

// Calls `visit(sheet row, cells)` for every row after the header row up to the last, empty
// ones included.
template <class Visit>
void data_rows(const SheetGrid& grid, std::uint64_t header_row, Visit visit) {
  // Finds the first stored row strictly below the header row; title rows above it and the header
  // itself are never visited.
  auto it = std::upper_bound(grid.rows.begin(), grid.rows.end(), header_row,
                             [](std::uint64_t r, const auto& e) { return r < e.first; });
  // With stored rows 1, 2 and 5 and the header in row 1, the visits are 2, 3, 4 and 5, where 3 and
  // 4 have no cells. The 64-bit counter can pass last_row without wrapping.
  for (std::uint64_t r = header_row + 1; r <= grid.last_row; ++r) {
    const std::vector<std::pair<std::uint32_t, Cell>>* cells = nullptr;
    if (it != grid.rows.end() && it->first == r) {
      cells = &it->second;
      ++it;
    }
    visit(static_cast<std::uint32_t>(r), RowCells(cells));
  }
}

// A cell without text is missing (the table marks every empty cell so).
void push_cell(std::vector<std::string>& row, std::optional<std::string> text) {
  row.push_back(text ? std::move(*text) : std::string());
}

// Makes one output row per sheet row below the header. The states run parallel to headers, and
// error cells are added to errors for the caller to report.
LoadedSheet read_rows(const SheetGrid& grid, const Workbook& wb, std::uint64_t header_row,
                      const std::vector<HeaderColumn>& headers,
                      std::vector<ErrorCellRecord>& errors) {
  LoadedSheet out;
  for (const HeaderColumn& h : headers) out.table.columns.push_back(h.name);
  std::vector<ColumnKindState> states(headers.size());
  std::uint64_t n = 0;
  data_rows(grid, header_row, [&](std::uint32_t sheet_row, const RowCells& cells) {
    std::vector<std::string> row;
    row.reserve(headers.size());
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const Cell& c = cells.at(headers[i].sheet_col);
      note_error_cell(errors, headers[i].name, headers[i].sheet_col, sheet_row, c);
      note_cell_kind(states[i], c);
      push_cell(row, cell_text(c, wb.date1904));
    }
    // The number given with the row counts from 1 below the header, empty rows included: with the
    // header in row 3, sheet row 5 is number 2.
    out.table.push_text_row(row, ++n);
  });
  // A column whose kind stays undecided gets no entry at all, so a reader of declared_types must
  // cope with missing names.
  for (std::size_t i = 0; i < headers.size(); ++i)
    if (auto k = declared_kind(states[i])) out.declared_types.emplace(headers[i].name, *k);
  return out;
}

// A cell under a blank header cell has no column to go to: refused with its place, as a CSV
// row longer than its header is refused.
std::optional<std::string> cell_without_header(const SheetGrid& grid, const Workbook& wb,
                                               std::uint64_t header_row,
                                               const std::vector<HeaderColumn>& headers,
                                               std::string_view written, std::string_view sheet) {
  // The binary search below relies on this ascending order, which load_sheet provides by
  // collecting headers from left to right.
  std::vector<std::uint32_t> named;  // in column order, as the header row was read
  for (const HeaderColumn& h : headers) named.push_back(h.sheet_col);
  for (const auto& [row, cells] : grid.rows) {
    // Titles and notes above the header row may stand in any column.
    if (row <= header_row) continue;
    for (const auto& [col, cell] : cells) {
      if (std::binary_search(named.begin(), named.end(), col)) continue;
      const std::optional<std::string> text = cell_text(cell, wb.date1904);
      // Blank cells and error cells have no text, so they do not cause a refusal here. As the grid
      // is sorted, the cell reported is the leftmost one in the topmost row concerned.
      if (!text || text->empty()) continue;
      return fmt::format(
          "xlsx {} sheet '{}' row {}: column {} (position {}) holds a value, but its header cell "
          "in row {} is blank — name the column in the header row, or clear its cells",
          written, sheet, row, column_letters(col), col, header_row);
    }
  }
  return std::nullopt;
}

// One warning per named column holding formula cells without a cached value below the header
// row, with their count and the first cell, in column order.
std::vector<std::string> warn_uncalculated_formulas(const SheetGrid& grid, std::uint64_t header_row,
                                                    const std::vector<HeaderColumn>& headers,
                                                    std::string_view written,
                                                    std::string_view sheet) {
  std::vector<std::string> out;
  for (const HeaderColumn& h : headers) {
    std::uint64_t count = 0;
    std::uint32_t first_row = 0;
    for (const auto& [row, col] : grid.uncalculated) {
      if (col != h.sheet_col || row <= header_row) continue;
      // The list is in file order, which need not be row order, so the smallest row is sought
      // instead of taking the first entry.
      if (count == 0 || row < first_row) first_row = row;
      ++count;
    }
    if (count == 0) continue;
    out.push_back(fmt::format(
        "xlsx {} sheet '{}' column '{}': {} formula cell{} (first {}{}) {} no calculated value, "
        "so {} read as empty; open and save the workbook in a spreadsheet program to store the "
        "values",
        written, sheet, h.name, count, count == 1 ? "" : "s", column_letters(h.sheet_col),
        first_row, count == 1 ? "has" : "have", count == 1 ? "it is" : "they are"));
  }
  return out;
}

std::string quoted_names(const std::vector<HeaderColumn>& headers) {
  std::string out;
  for (const HeaderColumn& h : headers) {
    if (!out.empty()) out += ", ";
    out += fmt::format("'{}'", h.name);
  }
  return out;
}

// Turns each sheet row into one output row per value column that holds something. With id column
// Region and headers Region, Jan, Feb, a row of North, 5 and a blank gives the single row North,
// Jan, 5. A sheet row without any value gives none.
LoadedSheet read_unpivoted(const SheetGrid& grid, const Workbook& wb, std::uint64_t header_row,
                           const std::vector<HeaderColumn>& headers, const UnpivotSpec& spec,
                           const std::string& written, const std::string& sheet,
                           std::vector<ErrorCellRecord>& errors) {
  // Pointers into headers, which must not change while they are in use. The ids follow the order
  // of the spec and not of the sheet, to match the output columns set below; the value columns
  // keep sheet order.
  std::vector<const HeaderColumn*> ids;
  for (const std::string& id : spec.id_columns) {
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const HeaderColumn& h) { return h.name == id; });
    if (it == headers.end())
      throw SheetError{fmt::format(
          "xlsx {} sheet '{}': 'unpivot' names id column '{}', which the header row does not "
          "have — it has {}.",
          written, sheet, id, quoted_names(headers))};
    ids.push_back(&*it);
  }
  std::vector<const HeaderColumn*> values;
  for (const HeaderColumn& h : headers) {
    if (std::find(spec.id_columns.begin(), spec.id_columns.end(), h.name) == spec.id_columns.end())
      values.push_back(&h);
  }
  if (values.empty())
    throw SheetError{fmt::format(
        "xlsx {} sheet '{}': 'unpivot' lists every column as an id column, so there is nothing "
        "left to turn into rows.",
        written, sheet)};
  LoadedSheet out;
  out.table.columns = spec.id_columns;
  out.table.columns.push_back(spec.name_to);
  out.table.columns.push_back(spec.value_to);
  std::vector<ColumnKindState> id_states(ids.size());
  // All value columns end in one output column and so share one state: whole numbers under Jan and
  // fractions under Feb make it a float column.
  ColumnKindState value_state;
  std::uint64_t n = 0;
  data_rows(grid, header_row, [&](std::uint32_t sheet_row, const RowCells& cells) {
    // Counted once per sheet row, so all output rows made from the same sheet row carry the same
    // number.
    ++n;
    std::vector<std::optional<std::string>> id_texts;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const Cell& c = cells.at(ids[i]->sheet_col);
      note_error_cell(errors, ids[i]->name, ids[i]->sheet_col, sheet_row, c);
      note_cell_kind(id_states[i], c);
      id_texts.push_back(cell_text(c, wb.date1904));
    }
    for (const HeaderColumn* v : values) {
      const Cell& c = cells.at(v->sheet_col);
      // Recorded before the test for missing text, since an error cell has no text and would
      // otherwise go uncounted.
      note_error_cell(errors, v->name, v->sheet_col, sheet_row, c);
      std::optional<std::string> text = cell_text(c, wb.date1904);
      if (!text || text->empty()) continue;
      note_cell_kind(value_state, c);
      std::vector<std::string> row;
      // The id texts are copied, not moved, because the next value column of the same sheet row
      // needs them again.
      for (const std::optional<std::string>& t : id_texts) push_cell(row, t);
      push_cell(row, v->name);
      push_cell(row, std::move(text));
      out.table.push_text_row(row, n);
    }
  });
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (auto k = declared_kind(id_states[i])) out.declared_types.emplace(spec.id_columns[i], *k);
  if (auto k = declared_kind(value_state)) out.declared_types.emplace(spec.value_to, *k);
  return out;
}

}  // namespace

// Returns the sheet or a complete message for the user. The steps depend on their order: the
// header row must lie within the grid before names are read from it, and names must be unique
// before cells are assigned by them.
std::variant<LoadedSheet, std::string> load_sheet(const std::string& resolved,
                                                  const std::string& written,
                                                  const SheetOptions& options,
                                                  std::uint64_t max_entry_bytes) {
  try {
    // The archive reader takes the path as a C string, which would end at the NUL and name a
    // different file.
    if (resolved.find('\0') != std::string::npos)
      throw OpenError{"file name contained an unexpected NUL byte"};
    std::optional<Archive> zip;
    Workbook wb;
    // Out of memory here goes to the caller as it is (MemoryError), not as a damaged file.
    zip.emplace(resolved, max_entry_bytes);
    wb = read_workbook(*zip);
    std::string sheets_list;
    for (const SheetEntry& s : wb.sheets) {
      if (!sheets_list.empty()) sheets_list += ", ";
      sheets_list += fmt::format("'{}'", s.name);
    }
    const std::string has = wb.sheets.empty() ? std::string("it has none")
                                              : fmt::format("it has {}", sheets_list);
    // Points into wb.sheets, which is not changed from here on. A sheet is chosen by its exact
    // name or by a position counted from 0.
    const SheetEntry* chosen = nullptr;
    if (const auto* by_name = std::get_if<std::string>(&options.sheet)) {
      for (const SheetEntry& s : wb.sheets)
        if (s.name == *by_name) {
          chosen = &s;
          break;
        }
      if (!chosen)
        return fmt::format("xlsx {}: no sheet named '{}' — {}.", written, *by_name, has);
    } else {
      const std::uint64_t pos = std::get<std::uint64_t>(options.sheet);
      if (pos >= wb.sheets.size())
        return fmt::format("xlsx {}: no sheet at position {} (counting from 0) — {}.", written,
                           pos, has);
      chosen = &wb.sheets[static_cast<std::size_t>(pos)];
    }
    SheetGrid grid;
    // Caught here and not by the outer handler, so that a failure in the sheet's own part names
    // the sheet and is not reported as a failure to open the workbook.
    try {
      grid = read_grid(*zip, wb, chosen->part);
    } catch (OpenError& e) {
      return fmt::format("xlsx {} sheet '{}': {}", written, chosen->name, e.message);
    }
    // A sheet without content counts as having row 1 alone. A header_row of 1 then gets through to
    // the message about an empty header row, and any other is refused here.
    const std::uint64_t first = grid.any ? grid.first_row : 1;
    const std::uint64_t last = grid.any ? grid.last_row : 1;
    if (options.header_row < first || options.header_row > last)
      return fmt::format(
          "xlsx {} sheet '{}': 'header_row' is {}, but the sheet's rows with content are {}–{}.",
          written, chosen->name, options.header_row, first, last);
    std::vector<HeaderColumn> headers;
    {
      // The header row can lie inside the range and yet have no stored cells; the lookup then
      // gives null, no names are found, and the check below reports it.
      auto it = std::find_if(grid.rows.begin(), grid.rows.end(),
                             [&](const auto& e) { return e.first == options.header_row; });
      RowCells cells(it != grid.rows.end() ? &it->second : nullptr);
      for (std::uint32_t col = grid.first_col; col <= grid.last_col; ++col) {
        // Header cells follow the same text rule as data, so a numeric header 2024 names its
        // column "2024". A blank or error cell gives no name and its column is left out.
        std::optional<std::string> text = cell_text(cells.at(col), wb.date1904);
        if (!text) continue;
        // A view into text, which lives until the end of this pass; the name is copied when the
        // header is stored.
        const std::string_view name = trim_unicode_white_space(*text);
        if (name.empty()) continue;
        headers.push_back(HeaderColumn{col, std::string(name)});
      }
    }
    if (headers.empty())
      return fmt::format(
          "xlsx {} sheet '{}' row {}: the header row is empty — 'header_row' names the physical "
          "row the column names are on, counting from 1.",
          written, chosen->name, options.header_row);
    {
      // A name given twice would leave one of the two columns' cells behind.
      std::vector<std::string> names;
      for (const HeaderColumn& h : headers) names.push_back(h.name);
      if (std::optional<std::string> repeated = repeated_column_name(names))
        return fmt::format(
            "xlsx {} sheet '{}' row {}: column '{}' appears more than once in the header row — "
            "rename one of them",
            written, chosen->name, options.header_row, *repeated);
    }
    if (std::optional<std::string> lost = cell_without_header(
            grid, wb, options.header_row, headers, written, chosen->name))
      return std::move(*lost);
    std::vector<ErrorCellRecord> errors;
    LoadedSheet out =
        options.unpivot
            ? read_unpivoted(grid, wb, options.header_row, headers, *options.unpivot, written,
                             chosen->name, errors)
            : read_rows(grid, wb, options.header_row, headers, errors);
    // Set after the rows are read, because reading them is what fills errors. The formula warnings
    // follow behind.
    out.warnings = warn_uncoercible_cells(errors, written, chosen->name);
    for (std::string& w :
         warn_uncalculated_formulas(grid, options.header_row, headers, written, chosen->name))
      out.warnings.push_back(std::move(w));
    return out;
  } catch (OpenError& e) {
    return fmt::format("xlsx open {}: {}", written, e.message);
  } catch (SheetError& e) {
    return std::move(e.message);
  }
}

}  // namespace xlsx

XlsxSource::XlsxSource(std::string written, std::string resolved, SheetOptions options)
    : written_(std::move(written)), resolved_(std::move(resolved)), options_(std::move(options)) {}

// Reads the file on the first call; concurrent callers wait for it and then share the same
// outcome. A failure message is kept just like a sheet, so the file is not tried again. If
// load_sheet throws, the once flag stays unset and a later call makes a new attempt.
const XlsxSource::Outcome& XlsxSource::loaded() const {
  std::call_once(once_, [&] {
    auto r = xlsx::load_sheet(resolved_, written_, options_);
    if (auto* message = std::get_if<std::string>(&r)) {
      outcome_ = std::move(*message);
    } else {
      outcome_ = std::make_shared<const LoadedSheet>(std::move(std::get<LoadedSheet>(r)));
    }
    // Set after outcome_ is complete; the release pairs with the acquire in warnings(), which
    // reads outcome_ without going through call_once.
    done_.store(true, std::memory_order_release);
  });
  return outcome_;
}

bool XlsxSource::file_missing() const { return text_records::file_missing(resolved_); }

RowTableResult XlsxSource::load() const {
  const Outcome& o = loaded();
  if (auto* message = std::get_if<std::string>(&o)) return *message;
  return std::get<std::shared_ptr<const LoadedSheet>>(o)->table;
}

RowChunksResult XlsxSource::chunks(std::uint64_t chunk_size) const {
  const Outcome& o = loaded();
  if (auto* message = std::get_if<std::string>(&o)) return *message;
  const auto& sheet = std::get<std::shared_ptr<const LoadedSheet>>(o);
  // The pointer leads to the table but shares ownership of the whole LoadedSheet, so the sheet
  // stays alive for as long as the chunks hold it, without copying the table.
  return table_chunks(std::shared_ptr<const RowTable>(sheet, &sheet->table), chunk_size);
}

DeclaredTypes XlsxSource::declared_types() const {
  const Outcome& o = loaded();
  // A failed load gives no types here; its message comes from load, chunks or for_each_cell.
  if (std::holds_alternative<std::string>(o)) return {};
  return std::get<std::shared_ptr<const LoadedSheet>>(o)->declared_types;
}

std::vector<std::string> XlsxSource::warnings() const {
  // Asking for warnings does not start a load: before one has finished the answer is empty, so
  // callers ask after reading the data.
  if (!done_.load(std::memory_order_acquire)) return {};
  const Outcome& o = outcome_;
  if (std::holds_alternative<std::string>(o)) return {};
  return std::get<std::shared_ptr<const LoadedSheet>>(o)->warnings;
}

// Walks the table already in memory. A returned message means the load failed and visit was not
// called.
std::optional<std::string> XlsxSource::for_each_cell(
    const std::vector<std::string>& names,
    FunctionRef<bool(std::size_t, std::string_view)> visit) const {
  const Outcome& o = loaded();
  if (auto* message = std::get_if<std::string>(&o)) return *message;
  visit_table_cells(std::get<std::shared_ptr<const LoadedSheet>>(o)->table, names, visit);
  return std::nullopt;
}

}  // namespace tovlex::blueprint
