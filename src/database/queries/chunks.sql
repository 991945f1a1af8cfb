-- name: BatchDeleteChunks :exec
DELETE FROM chunks WHERE id IN (/*SLICE:ids*/?);

-- name: CreateChunk :one
INSERT INTO chunks (id, document_id, text, abstract, metadata, chunk_index, type)
VALUES (?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: CreateUnstructuredChunk :one
INSERT INTO unstructured_chunks (id, text, metadata, chunk_index, type, parent_id, composite_id, file_id)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: DeleteChunk :exec
DELETE FROM chunks WHERE id = ?;

-- name: DeleteUnstructuredChunk :exec
DELETE FROM unstructured_chunks WHERE id = ?;

-- name: GetChunk :one
SELECT * FROM chunks WHERE id = ? LIMIT 1;

-- name: GetChunksByDocumentID :many
SELECT * FROM chunks WHERE document_id = ? ORDER BY chunk_index ASC;

-- name: GetChunksByIDs :many
SELECT c.id, c.document_id, c.text, c.abstract, c.metadata, c.chunk_index, c.type,
       c.created_at, c.updated_at, d.file_id
FROM chunks c
LEFT JOIN documents d ON c.document_id = d.id
WHERE c.id IN (/*SLICE:ids*/?);

-- name: GetChunksTextByFileId :many
SELECT c.id, c.text, c.metadata, c.type
FROM chunks c
INNER JOIN file_chunks fc ON c.id = fc.chunk_id
WHERE fc.file_id = ?;

-- name: GetFileChunks :many
SELECT c.* FROM chunks c
INNER JOIN file_chunks fc ON c.id = fc.chunk_id
WHERE fc.file_id = ?
ORDER BY c.chunk_index ASC
LIMIT ? OFFSET ?;

-- name: GetFileChunksWithMetadata :many
SELECT c.id, c.text, c.abstract, c.metadata, c.chunk_index, c.type, c.created_at, c.updated_at
FROM chunks c
INNER JOIN file_chunks fc ON c.id = fc.chunk_id
WHERE fc.file_id = ?
ORDER BY c.chunk_index ASC
LIMIT ? OFFSET ?;

-- name: GetOrphanedChunks :many
SELECT c.id as chunk_id
FROM chunks c
LEFT JOIN file_chunks fc ON c.id = fc.chunk_id
WHERE fc.file_id IS NULL;

-- name: GetUnstructuredChunk :one
SELECT * FROM unstructured_chunks WHERE id = ? LIMIT 1;

-- name: ListChunks :many
SELECT * FROM chunks ORDER BY created_at DESC LIMIT ? OFFSET ?;

-- name: ListUnstructuredChunksByFile :many
SELECT * FROM unstructured_chunks WHERE file_id = ? ORDER BY chunk_index ASC;

-- name: UpdateChunk :one
UPDATE chunks SET text = ?, abstract = ?, metadata = ?, updated_at = ? WHERE id = ?
RETURNING *;
