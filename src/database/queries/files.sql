-- name: CountFilesByHash :one
-- @col count int64
SELECT COUNT(*) as count FROM files WHERE file_hash = ?;

-- name: CountFilesUsage :one
SELECT COALESCE(SUM(size), 0) as total_size FROM files;

-- name: CreateFile :one
INSERT INTO files (file_type, file_hash, name, size, url, source, metadata)
VALUES (?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: CreateGlobalFile :one
INSERT INTO global_files (hash_id, file_type, size, url, metadata, creator)
VALUES (?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: DeleteAllFiles :exec
DELETE FROM files;

-- name: DeleteFile :exec
DELETE FROM files WHERE id = ?;

-- name: DeleteGlobalFile :exec
DELETE FROM global_files WHERE hash_id = ?;

-- name: GetFile :one
SELECT * FROM files WHERE id = ? LIMIT 1;

-- name: GetFileChunkIds :many
SELECT chunk_id FROM file_chunks WHERE file_id = ?;

-- name: GetFilesByHash :many
SELECT * FROM files WHERE file_hash = ?;

-- name: GetFilesByIds :many
SELECT * FROM files;

-- name: GetFilesByNames :many
SELECT * FROM files ORDER BY created_at DESC;

-- name: GetGlobalFile :one
SELECT * FROM global_files WHERE hash_id = ? LIMIT 1;

-- name: GetGlobalFileByHash :one

SELECT * FROM global_files WHERE hash_id = ? LIMIT 1;

-- name: GetSessionFiles :many
SELECT f.* FROM files f
INNER JOIN files_to_sessions fts ON f.id = fts.file_id
WHERE fts.session_id = ?;

-- name: LinkFileToSession :exec
INSERT INTO files_to_sessions (file_id, session_id) VALUES (?, ?);

-- name: ListFiles :many
SELECT * FROM files ORDER BY created_at DESC LIMIT ? OFFSET ?;

-- name: QueryFiles :many
SELECT f.id, f.name, f.file_type, f.size, f.url, f.chunk_count, f.chunking_status,
       f.embedding_status, f.created_at, f.updated_at
FROM files f
ORDER BY f.created_at DESC;

-- name: UnlinkFileFromSession :exec
DELETE FROM files_to_sessions WHERE file_id = ? AND session_id = ?;

-- name: UpdateFile :one
UPDATE files SET name = ?, metadata = ?, updated_at = ? WHERE id = ?
RETURNING *;

-- name: UpdateFileChunkStats :exec
UPDATE files SET chunk_count = ?, chunking_status = ?, embedding_status = ?, updated_at = ?
WHERE id = ?;

-- name: CountChunksByFileId :one
-- @col count int64
SELECT COUNT(*) as count FROM file_chunks WHERE file_id = ?;

-- name: CountChunksByFileIds :many
-- @col count int64
SELECT file_id, COUNT(*) as count FROM file_chunks GROUP BY file_id;

-- name: LinkFileToChunk :exec
INSERT INTO file_chunks (file_id, chunk_id) VALUES (?, ?);

-- name: UnlinkFileFromChunk :exec
DELETE FROM file_chunks WHERE file_id = ? AND chunk_id = ?;
