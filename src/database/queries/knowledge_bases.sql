-- name: LinkKnowledgeBaseToFile :exec
INSERT INTO knowledge_base_files (knowledge_base_id, file_id) VALUES (?, ?);
