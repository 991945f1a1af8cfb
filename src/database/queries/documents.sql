-- name: GetDocumentByFileId :one
SELECT d.file_id, d.content FROM documents d WHERE d.file_id = ?;
