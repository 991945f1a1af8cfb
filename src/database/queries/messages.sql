-- name: BatchDeleteMessages :exec
DELETE FROM messages WHERE id IN (/*SLICE:ids*/?);

-- name: CreateMessage :one
INSERT INTO messages (
  id, role, content, reasoning, search, metadata, model, provider, favorite, error, tools,
  trace_id, observation_id, session_id, topic_id, thread_id, parent_id, quota_id, agent_id,
  group_id, target_id, message_group_id, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: UpdateMessage :one
UPDATE messages SET
  content = ?, reasoning = ?, metadata = ?, favorite = ?, updated_at = ?
WHERE id = ?
RETURNING *;
