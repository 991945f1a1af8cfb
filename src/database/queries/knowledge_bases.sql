-- name: BatchLinkKnowledgeBaseToFiles :exec
INSERT INTO knowledge_base_files (knowledge_base_id, file_id) VALUES (?, ?);

-- name: BatchUnlinkKnowledgeBaseFromFiles :exec
DELETE FROM knowledge_base_files WHERE knowledge_base_id = ? AND file_id = ?;

-- name: CreateKnowledgeBase :one
INSERT INTO knowledge_bases (id, name, description, avatar, type, is_public, settings)
VALUES (?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: DeleteAllKnowledgeBases :exec
DELETE FROM knowledge_bases;

-- name: DeleteKnowledgeBase :exec
DELETE FROM knowledge_bases WHERE id = ?;

-- name: GetKnowledgeBase :one
SELECT * FROM knowledge_bases WHERE id = ? LIMIT 1;

-- name: GetKnowledgeBaseFiles :many
SELECT f.* FROM files f
INNER JOIN knowledge_base_files kbf ON f.id = kbf.file_id
WHERE kbf.knowledge_base_id = ?;

-- name: LinkKnowledgeBaseToFile :exec
INSERT INTO knowledge_base_files (knowledge_base_id, file_id) VALUES (?, ?);

-- name: ListKnowledgeBaseFiles :many
SELECT * FROM knowledge_base_files WHERE knowledge_base_id = ?;

-- name: ListKnowledgeBases :many
SELECT * FROM knowledge_bases ORDER BY created_at DESC;

-- name: QueryFilesByKnowledgeBase :many
SELECT f.id, f.name, f.file_type, f.size, f.url, f.chunk_count, f.chunking_status,
       f.embedding_status, f.created_at, f.updated_at
FROM files f
INNER JOIN knowledge_base_files kbf ON f.id = kbf.file_id
WHERE kbf.knowledge_base_id = ?
ORDER BY f.created_at DESC;

-- name: UnlinkKnowledgeBaseFromFile :exec
DELETE FROM knowledge_base_files WHERE knowledge_base_id = ? AND file_id = ?;

-- name: UpdateKnowledgeBase :one
UPDATE knowledge_bases SET name = ?, description = ?, avatar = ?, settings = ?, updated_at = ?
WHERE id = ?
RETURNING *;
