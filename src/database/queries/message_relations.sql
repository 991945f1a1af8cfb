-- name: CreateMessagePlugin :one
INSERT INTO message_plugins (id, tool_call_id, type, api_name, arguments, identifier, state, error)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: GetMessageByToolCallId :one
SELECT mp.id FROM message_plugins mp WHERE mp.tool_call_id = ?;

-- name: LinkMessageQueryToChunk :exec
INSERT INTO message_query_chunks (message_id, query_id, chunk_id, similarity)
VALUES (?, ?, ?, ?);

-- name: LinkMessageToFile :exec
INSERT INTO messages_files (file_id, message_id) VALUES (?, ?);
