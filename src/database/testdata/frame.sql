-- Statements used only by the tests of the generated frame.

-- name: FrameGetTopic :one
SELECT * FROM topics WHERE id = ? LIMIT 1;

-- name: FrameCreateTopic :one
INSERT INTO topics (id, title, favorite, session_id, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: FrameTopicsByIdsAndFavorite :many
SELECT id FROM topics
WHERE id IN (/*SLICE:ids*/?) AND favorite = ?
ORDER BY id;

-- name: FrameDeleteTopics :exec
DELETE FROM topics WHERE id IN (/*SLICE:ids*/?);

-- name: FrameTopicsCreatedBetween :many
SELECT id, title FROM topics
WHERE created_at > ? AND created_at < ?
ORDER BY created_at;

-- name: FrameEcho :one
SELECT ? AS value, typeof(?) AS kind;

-- name: FrameCountTopics :one
-- @col count int64
SELECT COUNT(*) AS count FROM topics;

-- name: FrameTitleNotNull :one
-- @col title string
SELECT title FROM topics WHERE id = ?;

-- name: FrameCreateMemory :exec
INSERT INTO user_memories (id, summary_vector_1024, last_accessed_at) VALUES (?, ?, ?);

-- name: FrameGetMemoryVector :one
SELECT id, summary_vector_1024 FROM user_memories WHERE id = ?;

-- name: FrameSessionTitles :many
SELECT s.id, t.title AS topic_title
FROM sessions s
LEFT JOIN topics t ON t.session_id = s.id
ORDER BY s.id;
