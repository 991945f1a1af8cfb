/*
 * Reads a zip container into memory and serves its parts by name, as bytes or as parsed XML. Open
 * loads the file and hands it to FromBytes, which opens the archive for Read; Read inflates the
 * entries under the size limits into a State and then fills in the content types. The remaining
 * methods only read that state: RelationshipsOf resolves a part's links to stored names, and
 * MainPart and ImagesOf build on those links. Part names are case-folded for lookup, and ParseXml
 * rewrites namespace prefixes so that callers can match fixed names such as "w:p".
 */
#include "office/package.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace pelto::office {

namespace {

// libarchive leaves the error text null for some damaged archives; fmt throws on a null
// string, and nothing may throw out of a reader.
const char* ArchiveErrorText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unreadable archive";
}

// Every key of the maps in State passes through here, both when stored and when looked up, so
// "Word/Document.xml" and "word/document.xml" are the same part. A lookup with an unfolded name
// could miss.
std::string FoldCase(std::string_view s) { return base::ToLower(s); }

// Several URIs may share one prefix, which is how strict and transitional documents end up with
// the same names.
struct Namespace {
  std::string_view uri;
  std::string_view prefix;  // canonical; empty for SpreadsheetML and package parts
};

// Transitional and strict names of every namespace the readers look at.
constexpr Namespace kNamespaces[] = {
    {"http://schemas.openxmlformats.org/wordprocessingml/2006/main", "w"},
    {"http://purl.oclc.org/ooxml/wordprocessingml/main", "w"},
    {"http://schemas.openxmlformats.org/officeDocument/2006/relationships", "r"},
    {"http://purl.oclc.org/ooxml/officeDocument/relationships", "r"},
    {"http://schemas.openxmlformats.org/drawingml/2006/main", "a"},
    {"http://purl.oclc.org/ooxml/drawingml/main", "a"},
    {"http://schemas.openxmlformats.org/presentationml/2006/main", "p"},
    {"http://purl.oclc.org/ooxml/presentationml/main", "p"},
    {"http://schemas.openxmlformats.org/drawingml/2006/picture", "pic"},
    {"http://purl.oclc.org/ooxml/drawingml/picture", "pic"},
    {"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing", "wp"},
    {"http://purl.oclc.org/ooxml/drawingml/wordprocessingDrawing", "wp"},
    {"http://schemas.openxmlformats.org/markup-compatibility/2006", "mc"},
    {"http://schemas.openxmlformats.org/spreadsheetml/2006/main", ""},
    {"http://purl.oclc.org/ooxml/spreadsheetml/main", ""},
    {"http://schemas.openxmlformats.org/package/2006/relationships", ""},
    {"http://schemas.openxmlformats.org/package/2006/content-types", ""},
};

// An unknown URI gets "ns", so a foreign element that happens to use the prefix "w" becomes "ns:p"
// and is not taken for a WordprocessingML one.
std::string_view CanonicalPrefix(std::string_view uri) {
  for (const auto& ns : kNamespaces) {
    if (ns.uri == uri) return ns.prefix;
  }
  return "ns";
}

// Namespace declarations of the elements on the path from the root to the current one.
class Scopes {
 public:
  // The mark records how many declarations were open before this element, so Leave can drop
  // exactly the element's own. It is pushed even when the element declares nothing, which keeps
  // depth() equal to the number of open elements.
  void Enter(const pugi::xml_node& element) {
    marks_.push_back(decls_.size());
    for (auto attr = element.first_attribute(); attr; attr = attr.next_attribute()) {
      std::string_view name = attr.name();
      if (name == "xmlns") {
        decls_.emplace_back(std::string(), attr.value());
      } else if (name.starts_with("xmlns:")) {
        decls_.emplace_back(std::string(name.substr(6)), attr.value());
      }
    }
  }
  // Must pair with an earlier Enter, since back() needs a mark to read. With 3 declarations open
  // outside and 2 added by this element, the mark is 3 and the resize cuts 5 back to 3.
  void Leave() {
    decls_.resize(marks_.back());
    marks_.pop_back();
  }
  std::size_t depth() const { return marks_.size(); }
  // The namespace bound to `prefix`, or nullptr when it is unbound.
  const std::string* Lookup(std::string_view prefix) const {
    // Searches from the innermost declaration outwards, so a prefix bound again deeper in the tree
    // hides the outer binding. The returned pointer is good only until the next Enter or Leave.
    for (auto it = decls_.rbegin(); it != decls_.rend(); ++it) {
      if (it->first == prefix) return &it->second;
    }
    return nullptr;
  }

 private:
  // Prefix and URI, outermost element first; a default namespace has the empty prefix.
  std::vector<std::pair<std::string, std::string>> decls_;
  std::vector<std::size_t> marks_;
};

// The name with its prefix replaced by the canonical one of its namespace; nullopt when
// the name should stay as written.
std::optional<std::string> Canonical(const Scopes& scopes, std::string_view name, bool is_attribute) {
  // With "x" bound to the main WordprocessingML URI, "x:p" splits into "x" and "p" and comes back
  // as "w:p".
  auto colon = name.find(':');
  std::string_view prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
  std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
  // The xml prefix is reserved and xmlns names are declarations, so neither is renamed.
  if (prefix == "xml" || prefix == "xmlns" || name == "xmlns") return std::nullopt;
  // Unprefixed attributes belong to no namespace.
  if (is_attribute && prefix.empty()) return std::nullopt;
  const std::string* uri = scopes.Lookup(prefix);
  // A prefix that is unbound, or a default namespace cancelled by xmlns="", leads to no namespace,
  // so the name stays.
  if (uri == nullptr || uri->empty()) return std::nullopt;
  std::string_view canonical = CanonicalPrefix(*uri);
  // SpreadsheetML and package names are matched without a prefix: "x:row" becomes "row", and a
  // bare "row" is already right.
  if (canonical.empty()) {
    if (prefix.empty()) return std::nullopt;
    return std::string(local);
  }
  if (canonical == prefix) return std::nullopt;
  return fmt::format("{}:{}", canonical, local);
}

// Rewrites names to their canonical prefixes and checks the nesting depth, without
// recursion so that hostile nesting cannot exhaust the stack.
base::Status Normalise(pugi::xml_document& doc, std::string_view part, std::size_t max_depth) {
  Scopes scopes;
  pugi::xml_node node = doc.first_child();
  while (node) {
    if (node.type() == pugi::node_element) {
      // depth() counts the open ancestors, so a limit of 2 admits a child of the root element and
      // refuses a grandchild.
      if (scopes.depth() >= max_depth) {
        return base::Fail(fmt::format("XML of {} nests deeper than {} elements", part, max_depth));
      }
      // Declarations on an element also apply to its own name and attributes, so they must be in
      // scope before either is renamed.
      scopes.Enter(node);
      if (auto name = Canonical(scopes, node.name(), false)) node.set_name(name->c_str());
      for (auto attr = node.first_attribute(); attr; attr = attr.next_attribute()) {
        if (auto name = Canonical(scopes, attr.name(), true)) attr.set_name(name->c_str());
      }
      if (node.first_child()) {
        // The scope stays open while the children are visited; the climb below closes it.
        node = node.first_child();
        continue;
      }
      // A childless element is never climbed back through, so its scope closes here.
      scopes.Leave();
    }
    // Climbs to the nearest node with a next sibling, closing each element that is finished. The
    // document node opened no scope and closes none; climbing past it gives a null node, which
    // ends both loops.
    while (node && !node.next_sibling()) {
      node = node.parent();
      if (node.type() == pugi::node_element) scopes.Leave();
    }
    if (node) node = node.next_sibling();
  }
  return base::Ok();
}

// The depth cap alone, for trees kept as the producer wrote them; as in Normalise, the
// walk has no recursion.
base::Status CheckDepth(const pugi::xml_document& doc, std::string_view part, std::size_t max_depth) {
  std::size_t depth = 0;  // element ancestors of `node`
  pugi::xml_node node = doc.first_child();
  while (node) {
    if (node.type() == pugi::node_element) {
      if (depth >= max_depth) return base::Fail(fmt::format("XML of {} nests deeper than {} elements", part, max_depth));
      // Only elements with children raise the depth, and the climb lowers it once for each of
      // them, so the two stay balanced.
      if (node.first_child()) {
        ++depth;
        node = node.first_child();
        continue;
      }
    }
    while (node && !node.next_sibling()) {
      node = node.parent();
      if (node.type() == pugi::node_element) --depth;
    }
    if (node) node = node.next_sibling();
  }
  return base::Ok();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, left to right: "a%20b" gives "a b", and "%2541" gives "%41", not "A". A '%'
// without two hex digits after it is copied as it stands.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// "word/document.xml" gives "word/_rels/document.xml.rels", "a.xml" gives "_rels/a.xml.rels", and
// the empty name, which stands for the package itself, gives "_rels/.rels".
std::string RelationshipsPartOf(std::string_view part) {
  if (part.empty()) return "_rels/.rels";
  auto slash = part.rfind('/');
  if (slash == std::string_view::npos) return fmt::format("_rels/{}.rels", part);
  return fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

// Filled by Read and shared with the Package built on it. The map keys are folded, while
// Part::name keeps the stored spelling for messages and results.
struct Package::State {
  struct Part {
    std::string name;
    std::string bytes;
  };
  Limits limits;
  std::map<std::string, Part> parts;  // by case-folded name
  // Points into the nodes of `parts`, which std::map leaves in place as more are inserted. A
  // container that moves its elements would leave these dangling.
  std::vector<const Part*> order;     // as stored
  std::map<std::string, std::string> default_types;   // by case-folded extension
  std::map<std::string, std::string> override_types;  // by case-folded part name

  const Part* Find(std::string_view name) const {
    auto it = parts.find(FoldCase(name));
    return it == parts.end() ? nullptr : &it->second;
  }
};

// Ids are compared exactly, case included, and the first match wins. The pointer refers into this
// list, so it must not outlive it.
const Relationship* Relationships::Find(std::string_view id) const {
  for (const auto& r : list_) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

const Relationship* Relationships::FindType(std::string_view suffix) const {
  for (const auto& r : list_) {
    std::string_view type = r.type;
    // The suffix must be a whole last path segment: "image" matches ".../relationships/image" but
    // not ".../myimage". This accepts transitional and strict types alike, and the size test keeps
    // the index before the suffix in range.
    if (type.size() > suffix.size() && type.ends_with(suffix) && type[type.size() - suffix.size() - 1] == '/') return &r;
  }
  return nullptr;
}

base::Result<Package> Package::Open(const std::string& path, const Limits& limits) {
  // The error_code overloads report filesystem errors as values, so they can be returned instead
  // of thrown.
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec) return base::Fail(fmt::format("open {}: {}", path, ec.message()));
  if (!std::filesystem::is_regular_file(status)) return base::Fail(fmt::format("open {}: not a regular file", path));
  // A container is never much larger than what it may inflate to; refusing a bigger file
  // before reading it keeps memory bounded.
  std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return base::Fail(fmt::format("open {}: {}", path, ec.message()));
  // 64u << 20 is 67,108,864, so with a max_total_bytes of 1,000,000 a file over 68,108,864 bytes
  // is refused.
  if (size > limits.max_total_bytes + (64u << 20)) {
    return base::Fail(fmt::format("open {}: file is larger than {} bytes", path, limits.max_total_bytes + (64u << 20)));
  }
  std::ifstream in(path, std::ios::binary);
  std::string data(size, '\0');
  if (!in || !in.read(data.data(), static_cast<std::streamsize>(size))) {
    return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  return FromBytes(data, limits);
}

base::Result<Package> Package::FromBytes(std::string_view zip, const Limits& limits) {
  // libarchive reads `zip` in place, so the bytes must stay valid until Read returns. The parts
  // are copied out by then, and the package does not refer to them afterwards.
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  // The seekable reader trusts the central directory, which also lists entries whose
  // local headers defer their sizes to a trailing descriptor.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), zip.data(), zip.size()) != ARCHIVE_OK) {
    return base::Fail(fmt::format("not an Office package: {}", ArchiveErrorText(a.get())));
  }
  return Read(a.get(), limits);
}

// `handle` must be an opened archive*; the caller keeps ownership. Any limit exceeded or entry
// unreadable fails the whole package, so no partly read one is returned.
base::Result<Package> Package::Read(void* handle, const Limits& limits) {
  auto* a = static_cast<archive*>(handle);
  auto state = std::make_shared<State>();
  state->limits = limits;
  // Inflated bytes over all entries read, including those of repeated names that are dropped
  // later.
  std::uint64_t total = 0;
  std::string buffer(64 * 1024, '\0');
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry, so only codes below ARCHIVE_WARN end the reading.
    if (r < ARCHIVE_WARN) return base::Fail(fmt::format("not an Office package: {}", ArchiveErrorText(a)));
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;
    const char* raw = archive_entry_pathname_utf8(entry);
    // The UTF-8 form is null when the name cannot be converted; the name as stored is then used.
    if (raw == nullptr) raw = archive_entry_pathname(entry);
    std::string_view name = raw == nullptr ? std::string_view() : std::string_view(raw);
    while (name.starts_with('/')) name.remove_prefix(1);
    if (name.empty() || name.ends_with('/')) continue;
    if (state->parts.size() >= limits.max_parts) {
      return base::Fail(fmt::format("package has more than {} parts", limits.max_parts));
    }
    State::Part part{.name = std::string(name), .bytes = {}};
    for (;;) {
      la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) return base::Fail(fmt::format("read part {}: {}", part.name, ArchiveErrorText(a)));
      // Checked on the bytes actually inflated and before they are appended, so a part never grows
      // past its limit whatever size the archive declares.
      if (part.bytes.size() + static_cast<std::uint64_t>(n) > limits.max_part_bytes) {
        return base::Fail(fmt::format("part {} inflates to more than {} bytes", part.name, limits.max_part_bytes));
      }
      total += static_cast<std::uint64_t>(n);
      if (total > limits.max_total_bytes) {
        return base::Fail(fmt::format("package inflates to more than {} bytes", limits.max_total_bytes));
      }
      part.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    // A repeated name keeps its first entry, as readers that search the central
    // directory front to back do.
    auto [it, added] = state->parts.try_emplace(FoldCase(part.name), std::move(part));
    if (added) state->order.push_back(&it->second);
  }

  // Built before the content types are known so that ParseXml can read them. The loop below then
  // fills the same shared state through `state`.
  Package package(state);
  if (package.Has("[Content_Types].xml")) {
    // Content types only name SVG pictures; a broken list costs those, not the package.
    if (auto types = package.ParseXml("[Content_Types].xml")) {
      // ParseXml has already removed any prefix of the content-types namespace, so plain names are
      // enough here.
      for (auto node : (*types)->child("Types").children()) {
        std::string_view kind = node.name();
        std::string type = node.attribute("ContentType").value();
        if (kind == "Default") {
          state->default_types[FoldCase(node.attribute("Extension").value())] = type;
        } else if (kind == "Override") {
          std::string_view part = node.attribute("PartName").value();
          while (part.starts_with('/')) part.remove_prefix(1);
          // Stored names have no leading slash and ContentType looks them up by that form, so
          // "/word/a%20b.xml" is kept under "word/a b.xml". A later entry for the same part
          // replaces an earlier one.
          state->override_types[FoldCase(PercentDecode(part))] = type;
        }
      }
    }
  }
  return package;
}

const Limits& Package::limits() const { return state_->limits; }

bool Package::Has(std::string_view part) const { return state_->Find(part) != nullptr; }

// A missing part gives nullopt, an empty one an empty view. The view points into the package's
// state and must not outlive it.
std::optional<std::string_view> Package::Bytes(std::string_view part) const {
  const State::Part* p = state_->Find(part);
  if (p == nullptr) return std::nullopt;
  return std::string_view(p->bytes);
}

base::Result<Xml> Package::ParseXml(std::string_view part) const {
  const State::Part* p = state_->Find(part);
  if (p == nullptr) return base::Fail(fmt::format("missing part {}", part));
  auto doc = std::make_shared<pugi::xml_document>();
  // Whitespace-only text is kept: a run's text of one space is content. No document type
  // processing, so no entity defined in the file is ever expanded.
  unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
  // load_buffer parses a copy, so the stored bytes stay unchanged for Bytes and later parses.
  pugi::xml_parse_result parsed = doc->load_buffer(p->bytes.data(), p->bytes.size(), options, pugi::encoding_auto);
  if (!parsed) {
    return base::Fail(fmt::format("invalid XML in {}: {} at offset {}", p->name, parsed.description(), parsed.offset));
  }
  PELTO_TRY(Normalise(*doc, p->name, state_->limits.max_xml_depth));
  return Xml(std::move(doc));
}

// Names keep the producer's prefixes here, so matching on "w:p" is not reliable as it is after
// ParseXml. Declarations, processing instructions and comments stay in the tree, and the caller
// owns it.
base::Result<std::unique_ptr<pugi::xml_document>> Package::ParseXmlAsStored(std::string_view part) const {
  const State::Part* p = state_->Find(part);
  if (p == nullptr) return base::Fail(fmt::format("missing part {}", part));
  auto doc = std::make_unique<pugi::xml_document>();
  unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration | pugi::parse_pi |
                     pugi::parse_comments;
  pugi::xml_parse_result parsed = doc->load_buffer(p->bytes.data(), p->bytes.size(), options, pugi::encoding_auto);
  if (!parsed) {
    return base::Fail(fmt::format("invalid XML in {}: {} at offset {}", p->name, parsed.description(), parsed.offset));
  }
  PELTO_TRY(CheckDepth(*doc, p->name, state_->limits.max_xml_depth));
  return doc;
}

base::Result<Relationships> Package::RelationshipsOf(std::string_view part) const {
  std::string rels_part = RelationshipsPartOf(part);
  // Having no relationships part is normal and gives an empty list; one that exists but does not
  // parse is an error.
  if (!Has(rels_part)) return Relationships();
  PELTO_ASSIGN_OR_RETURN(Xml xml, ParseXml(rels_part));
  std::vector<Relationship> list;
  for (auto node : xml->child("Relationships").children("Relationship")) {
    Relationship rel{
        .id = node.attribute("Id").value(),
        .type = node.attribute("Type").value(),
        .target = node.attribute("Target").value(),
        .external = base::EqualFoldAscii(node.attribute("TargetMode").value(), "External"),
        .part = {},
    };
    if (!rel.external) {
      // `part` is set only when the target is internal, resolves and is stored, and it takes the
      // stored spelling. Otherwise it stays empty, but the relationship is still listed so that
      // its id can be found.
      if (auto resolved = ResolvePartName(part, rel.target)) {
        if (const State::Part* p = state_->Find(*resolved)) rel.part = p->name;
      }
    }
    list.push_back(std::move(rel));
  }
  return Relationships(std::move(list));
}

base::Result<std::string> Package::MainPart(std::string_view type_suffix) const {
  PELTO_ASSIGN_OR_RETURN(Relationships rels, RelationshipsOf(""));
  const Relationship* main = rels.FindType(type_suffix);
  // An empty `part` means that the target is external or not in the container, so there is nothing
  // to open.
  if (main == nullptr || main->part.empty()) {
    return base::Fail(fmt::format("not an Office package: no {} part", type_suffix));
  }
  return main->part;
}

std::string Package::ContentType(std::string_view part) const {
  // An override for the exact part wins over the default for its extension.
  if (auto it = state_->override_types.find(FoldCase(part)); it != state_->override_types.end()) return it->second;
  auto dot = part.rfind('.');
  // A dot counts only in the last segment: "media/a.svg" has the extension "svg", while
  // "v1.2/readme" has none.
  if (dot == std::string_view::npos || part.find('/', dot) != std::string_view::npos) return {};
  auto it = state_->default_types.find(FoldCase(part.substr(dot + 1)));
  return it == state_->default_types.end() ? std::string() : it->second;
}

// `rels` must come from this package, because a non-empty `part` is taken to exist when its bytes
// are read. Images that are external or missing stay in the result with an empty source and
// format.
std::vector<Image> Package::ImagesOf(const Relationships& rels) const {
  std::vector<Image> images;
  for (const auto& rel : rels.list()) {
    std::string_view type = rel.type;
    if (!type.ends_with("/image")) continue;
    Image image{.rel_id = rel.id, .source = rel.part, .format = {}};
    if (!image.source.empty()) {
      image.format = SniffImageFormat(*Bytes(image.source));
      // The declared type is consulted only when the bytes match no known signature, since SVG is
      // text and SniffImageFormat does not recognise it.
      if (image.format.empty() && base::EqualFoldAscii(ContentType(image.source), "image/svg+xml")) image.format = "svg";
    }
    images.push_back(std::move(image));
  }
  return images;
}

// Names come in archive order with their stored spelling, each repeated name once.
std::vector<std::string> Package::PartNames() const {
  std::vector<std::string> names;
  names.reserve(state_->parts.size());
  for (const State::Part* part : state_->order) names.push_back(part->name);
  return names;
}

// From "word/document.xml", the target "media/a.png" gives "word/media/a.png", "../x.xml" gives
// "x.xml" and "/x.xml" gives "x.xml". The result need not exist in the package.
std::optional<std::string> ResolvePartName(std::string_view source_part, std::string_view target) {
  if (target.empty()) return std::nullopt;
  // Decoding comes before splitting, so encoded slashes and dots act like plain ones. `segments`
  // holds views into this string and `source_part`, so both must stay unchanged until `out` is
  // built.
  std::string decoded = PercentDecode(target);
  for (char& c : decoded) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string_view> segments;
  auto push_path = [&segments](std::string_view path) -> bool {
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      std::string_view seg = path.substr(start, end - start);
      if (seg == "..") {
        // A ".." with nothing left to remove would climb above the package root, so the whole
        // target is rejected.
        if (segments.empty()) return false;
        segments.pop_back();
      } else if (!seg.empty() && seg != ".") {
        segments.push_back(seg);
      }
      start = end + 1;
    }
    return true;
  };
  std::string_view path = decoded;
  if (!path.starts_with('/')) {
    // A relative target starts in the folder of its source. A source without a slash, including
    // the empty package name, starts at the root.
    auto slash = source_part.rfind('/');
    if (slash != std::string_view::npos && !push_path(source_part.substr(0, slash))) return std::nullopt;
  }
  if (!push_path(path)) return std::nullopt;
  if (segments.empty()) return std::nullopt;
  std::string out;
  for (const auto& seg : segments) {
    if (!out.empty()) out.push_back('/');
    out.append(seg);
  }
  return out;
}

// Goes by the leading bytes alone, not by file name or declared type; no match gives an empty
// string.
std::string SniffImageFormat(std::string_view b) {
  // The size test comes first, so short or empty input simply fails to match. The sv literals
  // matter because several signatures contain NUL bytes, where a plain C string would end early.
  auto at = [&b](std::size_t offset, std::string_view magic) {
    return b.size() >= offset + magic.size() && b.substr(offset, magic.size()) == magic;
  };
  using namespace std::string_view_literals;
  if (at(0, "\x89PNG\r\n\x1a\n"sv)) return "png";
  if (at(0, "\xff\xd8\xff"sv)) return "jpeg";
  if (at(0, "GIF87a"sv) || at(0, "GIF89a"sv)) return "gif";
  // RIFF also wraps sound and video, so the form name at offset 8 must match too.
  if (at(0, "RIFF"sv) && at(8, "WEBP"sv)) return "webp";
  if (at(0, "II*\0"sv) || at(0, "MM\0*"sv)) return "tiff";
  if (at(0, "\x01\0\0\0"sv) && at(40, " EMF"sv)) return "emf";
  if (at(0, "\xd7\xcd\xc6\x9a"sv) || at(0, "\x01\0\x09\0"sv) || at(0, "\x02\0\x09\0"sv)) return "wmf";
  // Two letters alone would match ordinary text too easily, so a minimum size is required as well.
  if (at(0, "BM"sv) && b.size() >= 26) return "bmp";
  return {};
}

// Joins only the node's direct text and CDATA children: for <a>x<b>y</b>z</a> the result is "xz".
std::string TextOf(const pugi::xml_node& node) {
  std::string out;
  for (auto child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out.append(child.value());
  }
  return out;
}

// The name is compared whole, prefix included, so for trees from ParseXml pass the canonical form.
bool IsElement(const pugi::xml_node& node, const char* name) {
  return node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0;
}

}  // namespace pelto::office
