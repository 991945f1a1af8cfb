// How the generator names things: C++ fields and JSON keys from column names, records
// from table names.
#pragma once

#include <string>

namespace pelto::database::sqlgen {

std::string Lower(std::string s);
std::string Upper(std::string s);
std::string UpperFirst(std::string s);
std::string LowerFirst(std::string s);

// provider_id -> ProviderID; summary_vector_1024 -> SummaryVector1024.
std::string FieldName(const std::string& column);
// provider_id -> providerId.
std::string JsonName(const std::string& column);
// A field name's JSON name: SessionID -> sessionId, ID -> id.
std::string FieldJson(const std::string& field);
// agents -> Agent, knowledge_bases -> KnowledgeBasis, user_memories -> UserMemory.
std::string ModelName(const std::string& table);

}  // namespace pelto::database::sqlgen
