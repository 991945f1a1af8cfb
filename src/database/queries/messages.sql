-- name: BatchDeleteMessages :exec
DELETE FROM messages WHERE id IN (/*SLICE:ids*/?);

-- name: CountMessageWords :one
-- @col SUM(LENGTH(content)) float64?
SELECT SUM(LENGTH(content)) FROM messages;

-- name: CountMessageWordsByDateRange :one
-- @col SUM(LENGTH(content)) float64?
SELECT SUM(LENGTH(content)) FROM messages
WHERE created_at >= ? AND created_at <= ?;

-- name: CountMessages :one
-- @col COUNT(*) int64
SELECT COUNT(*) FROM messages;

-- name: CountMessagesByDateRange :one
-- @col COUNT(*) int64
SELECT COUNT(*) FROM messages
WHERE created_at >= ? AND created_at <= ?;

-- name: CreateMessage :one
INSERT INTO messages (
  id, role, content, reasoning, search, metadata, model, provider, favorite, error, tools,
  trace_id, observation_id, session_id, topic_id, thread_id, parent_id, quota_id, agent_id,
  group_id, target_id, message_group_id, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: DeleteAllMessages :exec
DELETE FROM messages;

-- name: DeleteMessage :exec
DELETE FROM messages WHERE id = ?;

-- name: DeleteMessagesByGroup :exec
DELETE FROM messages WHERE group_id = ?;

-- name: DeleteMessagesBySession :exec
DELETE FROM messages WHERE session_id = ?;

-- name: DeleteMessagesByTopic :exec
DELETE FROM messages WHERE topic_id = ?;

-- name: GetMessage :one
SELECT * FROM messages WHERE id = ? LIMIT 1;

-- name: GetMessageHeatmaps :many
-- @col count int64
SELECT DATE(created_at / 1000, 'unixepoch') as date, COUNT(*) as count
FROM messages
WHERE created_at >= ? AND created_at <= ?
GROUP BY date
ORDER BY date DESC;

-- name: GetMessagesWithRelations :many
SELECT
  m.id, m.role, m.content, m.reasoning, m.search, m.metadata, m.error, m.model, m.provider,
  m.created_at, m.updated_at, m.topic_id, m.parent_id, m.thread_id, m.group_id, m.agent_id,
  m.target_id, m.tools, m.favorite,
  mp.tool_call_id, mp.api_name as plugin_api_name, mp.arguments as plugin_arguments,
  mp.identifier as plugin_identifier, mp.type as plugin_type, mp.state as plugin_state,
  mp.error as plugin_error,
  mt.content as translate_content, mt."from" as translate_from, mt."to" as translate_to,
  mts.id as tts_id, mts.content_md5 as tts_content_md5, mts.file_id as tts_file_id,
  mts.voice as tts_voice
FROM messages m
LEFT JOIN message_plugins mp ON m.id = mp.id
LEFT JOIN message_translates mt ON m.id = mt.id
LEFT JOIN message_tts mts ON m.id = mts.id
ORDER BY m.created_at ASC
LIMIT ? OFFSET ?;

-- name: GetMessagesWithRelationsBySession :many
SELECT
  m.id, m.role, m.content, m.reasoning, m.search, m.metadata, m.error, m.model, m.provider,
  m.created_at, m.updated_at, m.topic_id, m.parent_id, m.thread_id, m.group_id, m.agent_id,
  m.target_id, m.tools, m.favorite,
  mp.tool_call_id, mp.api_name as plugin_api_name, mp.arguments as plugin_arguments,
  mp.identifier as plugin_identifier, mp.type as plugin_type, mp.state as plugin_state,
  mp.error as plugin_error,
  mt.content as translate_content, mt."from" as translate_from, mt."to" as translate_to,
  mts.id as tts_id, mts.content_md5 as tts_content_md5, mts.file_id as tts_file_id,
  mts.voice as tts_voice
FROM messages m
LEFT JOIN message_plugins mp ON m.id = mp.id
LEFT JOIN message_translates mt ON m.id = mt.id
LEFT JOIN message_tts mts ON m.id = mts.id
WHERE m.session_id = ?
ORDER BY m.created_at ASC
LIMIT ? OFFSET ?;

-- name: ListMessages :many
SELECT * FROM messages ORDER BY created_at ASC LIMIT ? OFFSET ?;

-- name: ListMessagesByGroup :many
SELECT * FROM messages WHERE group_id = ? ORDER BY created_at ASC LIMIT ? OFFSET ?;

-- name: ListMessagesBySession :many
SELECT * FROM messages WHERE session_id = ? ORDER BY created_at ASC LIMIT ? OFFSET ?;

-- name: ListMessagesByThread :many
SELECT * FROM messages WHERE thread_id = ? ORDER BY created_at ASC;

-- name: ListMessagesByTopic :many
SELECT * FROM messages WHERE topic_id = ? ORDER BY created_at ASC LIMIT ? OFFSET ?;

-- name: RankModels :many
-- @col count int64
SELECT model as id, COUNT(*) as count
FROM messages
WHERE model IS NOT NULL AND model != ''
GROUP BY model
HAVING COUNT(*) > 0
ORDER BY count DESC, model ASC
LIMIT ?;

-- name: SearchMessagesByKeyword :many
SELECT * FROM messages
WHERE content LIKE ?
ORDER BY created_at DESC
LIMIT ?;

-- name: ToggleMessageFavorite :exec
UPDATE messages SET favorite = ?, updated_at = ? WHERE id = ?;

-- name: UpdateMessage :one
UPDATE messages SET
  content = ?, reasoning = ?, metadata = ?, favorite = ?, updated_at = ?
WHERE id = ?
RETURNING *;
