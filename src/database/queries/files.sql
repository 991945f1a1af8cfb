-- name: CountFilesByHash :one
-- @col count int64
SELECT COUNT(*) as count FROM files WHERE file_hash = ?;

-- name: CreateFile :one
INSERT INTO files (file_type, file_hash, name, size, url, source, metadata)
VALUES (?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: CreateGlobalFile :one
INSERT INTO global_files (hash_id, file_type, size, url, metadata, creator)
VALUES (?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: DeleteFile :exec
DELETE FROM files WHERE id = ?;

-- name: DeleteGlobalFile :exec
DELETE FROM global_files WHERE hash_id = ?;

-- name: GetFileChunkIds :many
SELECT chunk_id FROM file_chunks WHERE file_id = ?;
