-- name: DeleteChunk :exec
DELETE FROM chunks WHERE id = ?;
