// Helpers for trees kept with the producer's names (writer.cpp and its document kinds).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace pelto::office::internal {

// Transitional and strict names of the namespaces the writer adds elements in.
inline constexpr std::string_view kWordNs[] = {"http://schemas.openxmlformats.org/wordprocessingml/2006/main",
                                               "http://purl.oclc.org/ooxml/wordprocessingml/main"};
inline constexpr std::string_view kSheetNs[] = {"http://schemas.openxmlformats.org/spreadsheetml/2006/main",
                                                "http://purl.oclc.org/ooxml/spreadsheetml/main"};
inline constexpr std::string_view kPresentationNs[] = {"http://schemas.openxmlformats.org/presentationml/2006/main",
                                                       "http://purl.oclc.org/ooxml/presentationml/main"};
inline constexpr std::string_view kRelNs[] = {"http://schemas.openxmlformats.org/officeDocument/2006/relationships",
                                              "http://purl.oclc.org/ooxml/officeDocument/relationships"};
inline constexpr std::string_view kPackageRelNs[] = {"http://schemas.openxmlformats.org/package/2006/relationships",
                                                     "http://schemas.openxmlformats.org/package/2006/relationships"};
inline constexpr std::string_view kContentTypesNs[] = {"http://schemas.openxmlformats.org/package/2006/content-types",
                                                       "http://schemas.openxmlformats.org/package/2006/content-types"};

inline constexpr std::string_view kRelTypeBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// The prefix, with its colon ("w:", or "" for the default namespace), that the root
// element binds to either of the namespace's names; when it binds neither, the root is
// given a declaration of `preferred` (or `preferred` with a number, when that prefix is
// taken) for the first name. Attributes cannot take the default namespace: with
// `for_attributes` a default declaration is passed over.
std::string PrefixOn(pugi::xml_node root, const std::string_view (&uris)[2], std::string_view preferred,
                     bool for_attributes = false);

// The local part of an element name.
std::string_view LocalName(const pugi::xml_node& node);

// The first child element with this local name, or an empty node.
pugi::xml_node ChildLocal(const pugi::xml_node& parent, std::string_view local);

}  // namespace pelto::office::internal
