-- name: BatchDeleteTopics :exec
DELETE FROM topics WHERE id IN (/*SLICE:ids*/?);

-- name: CountTopics :one
-- @col COUNT(*) int64
SELECT COUNT(*) FROM topics;

-- name: CountTopicsByDateRange :one
-- @col COUNT(*) int64
SELECT COUNT(*) FROM topics WHERE created_at >= ? AND created_at <= ?;

-- name: CountTopicsBySession :one
-- @col COUNT(*) int64
SELECT COUNT(*) FROM topics WHERE session_id = ?;

-- name: CreateTopic :one
INSERT INTO topics (
  id, title, favorite, session_id, group_id, history_summary, metadata, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: DeleteAllTopics :exec
DELETE FROM topics;

-- name: DeleteTopic :exec
DELETE FROM topics WHERE id = ?;

-- name: DeleteTopicsByGroup :exec
DELETE FROM topics WHERE group_id = ?;

-- name: DeleteTopicsBySession :exec
DELETE FROM topics WHERE session_id = ?;

-- name: DuplicateTopic :one
-- @param 1 ID string
-- @param 2 Title string?
-- @param 3 CreatedAt int64
-- @param 4 UpdatedAt int64
INSERT INTO topics (
  id, title, favorite, session_id, group_id, history_summary, metadata, created_at, updated_at
)
SELECT ?, ?, t.favorite, t.session_id, t.group_id, t.history_summary, t.metadata, ?, ?
FROM topics t
WHERE t.id = ?
RETURNING *;

-- name: GetMessagesByTopicId :many
SELECT * FROM messages WHERE topic_id = ? ORDER BY created_at ASC;

-- name: GetTopic :one
SELECT * FROM topics WHERE id = ? LIMIT 1;

-- name: ListAllTopics :many
SELECT * FROM topics ORDER BY updated_at DESC;

-- name: ListTopics :many
-- @param 1 SessionID string?
SELECT * FROM topics
WHERE (COALESCE(session_id, '') = COALESCE(?, ''))
ORDER BY updated_at DESC
LIMIT ? OFFSET ?;

-- name: RankTopics :many
-- @col count int64
SELECT t.id, t.title, t.session_id, COUNT(m.id) as count
FROM topics t
LEFT JOIN messages m ON t.id = m.topic_id
GROUP BY t.id, t.title, t.session_id
HAVING COUNT(m.id) > 0
ORDER BY count DESC, t.updated_at DESC
LIMIT ?;

-- name: SearchTopicsByMessageContent :many
SELECT DISTINCT t.*
FROM topics t
INNER JOIN messages m ON t.id = m.topic_id
WHERE m.content LIKE ?
  AND (? = '' OR t.session_id = ? OR t.group_id = ?)
ORDER BY t.updated_at DESC;

-- name: SearchTopicsByTitle :many
SELECT * FROM topics
WHERE title LIKE ?
  AND (? = '' OR session_id = ? OR group_id = ?)
ORDER BY updated_at DESC;

-- name: ToggleTopicFavorite :exec
UPDATE topics SET favorite = ?, updated_at = ? WHERE id = ?;

-- name: UpdateMessagesTopicId :exec
UPDATE messages SET topic_id = ? WHERE id IN (/*SLICE:ids*/?);

-- name: UpdateTopic :one
UPDATE topics SET title = ?, history_summary = ?, metadata = ?, updated_at = ? WHERE id = ?
RETURNING *;
