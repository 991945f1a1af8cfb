-- name: CreateMessagePlugin :one
INSERT INTO message_plugins (id, tool_call_id, type, api_name, arguments, identifier, state, error)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: CreateMessageQuery :one
INSERT INTO message_queries (id, message_id, rewrite_query, user_query)
VALUES (?, ?, ?, ?)
RETURNING *;

-- name: CreateMessageTTS :one
INSERT INTO message_tts (id, content_md5, file_id, voice)
VALUES (?, ?, ?, ?)
RETURNING *;

-- name: CreateMessageTranslate :one
INSERT INTO message_translates (id, content, "from", "to")
VALUES (?, ?, ?, ?)
RETURNING *;

-- name: DeleteMessageQuery :exec
DELETE FROM message_queries WHERE id = ?;

-- name: DeleteMessageTTS :exec
DELETE FROM message_tts WHERE id = ?;

-- name: DeleteMessageTranslate :exec
DELETE FROM message_translates WHERE id = ?;

-- name: GetMessageByToolCallId :one
SELECT mp.id FROM message_plugins mp WHERE mp.tool_call_id = ?;

-- name: GetMessageChunks :many
SELECT c.* FROM chunks c
INNER JOIN message_chunks mc ON c.id = mc.chunk_id
WHERE mc.message_id = ?;

-- name: GetMessageFiles :many
SELECT f.* FROM files f
INNER JOIN messages_files mf ON f.id = mf.file_id
WHERE mf.message_id = ?;

-- name: GetMessagePlugin :one
SELECT * FROM message_plugins WHERE id = ? LIMIT 1;

-- name: GetMessageQuery :one
SELECT * FROM message_queries WHERE id = ? LIMIT 1;

-- name: GetMessageQueryChunks :many
SELECT mqc.message_id, mqc.similarity, c.id, c.text,
       f.id as file_id, f.name as filename, f.file_type, f.url as file_url
FROM message_query_chunks mqc
LEFT JOIN chunks c ON mqc.chunk_id = c.id
LEFT JOIN file_chunks fc ON c.id = fc.chunk_id
LEFT JOIN files f ON fc.file_id = f.id
WHERE mqc.message_id IN (/*SLICE:messageIds*/?);

-- name: GetMessageTTS :one
SELECT * FROM message_tts WHERE id = ? LIMIT 1;

-- name: GetMessageTranslate :one
SELECT * FROM message_translates WHERE id = ? LIMIT 1;

-- name: LinkMessageQueryToChunk :exec
INSERT INTO message_query_chunks (message_id, query_id, chunk_id, similarity)
VALUES (?, ?, ?, ?);

-- name: LinkMessageToChunk :exec
INSERT INTO message_chunks (message_id, chunk_id) VALUES (?, ?);

-- name: LinkMessageToFile :exec
INSERT INTO messages_files (file_id, message_id) VALUES (?, ?);

-- name: ListMessageQueriesByMessage :many
SELECT * FROM message_queries WHERE message_id = ?;

-- name: UnlinkMessageFromFile :exec
DELETE FROM messages_files WHERE file_id = ? AND message_id = ?;

-- name: UpdateMessagePlugin :one
UPDATE message_plugins SET state = ?, error = ? WHERE id = ?
RETURNING *;

-- name: UpsertMessageTTS :one
INSERT INTO message_tts (id, content_md5, file_id, voice)
VALUES (?, ?, ?, ?)
ON CONFLICT(id) DO UPDATE SET
  content_md5 = excluded.content_md5,
  file_id = excluded.file_id,
  voice = excluded.voice
RETURNING *;

-- name: UpsertMessageTranslate :one
INSERT INTO message_translates (id, content, "from", "to")
VALUES (?, ?, ?, ?)
ON CONFLICT(id) DO UPDATE SET
  content = excluded.content,
  "from" = excluded."from",
  "to" = excluded."to"
RETURNING *;
